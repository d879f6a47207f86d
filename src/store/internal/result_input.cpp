#include "store/internal/result_input.h"

#include "store/internal/text_rules.h"

namespace tindrel::store::internal {

bool has_values(const std::optional<core::Voiceprint>& vector) {
    return vector && !vector->empty();
}

core::TranscriptionResult checked_result(const core::TranscriptionResult& result) {
    core::TranscriptionResult checked = result;
    checked.text = stored_text(result.text);
    checked.device_name = stored_optional_text(result.device_name);
    checked.language = stored_optional_text(result.language);
    return checked;
}

}  // namespace tindrel::store::internal
