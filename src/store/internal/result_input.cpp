#include "store/internal/result_input.h"

namespace tindrel::store::internal {

bool has_values(const std::optional<core::Voiceprint>& vector) {
    return vector && !vector->empty();
}

}  // namespace tindrel::store::internal
