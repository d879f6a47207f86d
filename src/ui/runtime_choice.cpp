/*
 * Picks the recognition runtime by the backend the model table gives for the model; the device
 * mode and index count only for models outside the NeMo-Speech backend.
 */
#include "ui/runtime_choice.h"

#include "core/model_table.h"

namespace tindrel::ui {

recognition::WhisperRuntime runtime_for_settings(std::string_view model,
                                                 const settings::TranscriptionSettings& settings) {
    if (core::transcription_model_spec(model).backend == core::TRANSCRIPTION_BACKEND_NEMO_SPEECH) {
        return recognition::parakeet_runtime_descriptor();
    }
    return recognition::resolve_whisper_runtime(model, settings.device_mode, settings.device_index);
}

}  // namespace tindrel::ui
