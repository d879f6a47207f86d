#pragma once

// What the live and import controllers need of the recognition model load: the gate that runs an
// action once the right model is loaded (asking the user first), whether the live model is ready,
// the current transcription service, and the two ways its loaded state is given up.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tindrel::recognition {
class TranscriptionService;
}

namespace tindrel::ui {

class ModelReadiness {
public:
    virtual ~ModelReadiness() = default;

    // Runs `action` at once when the model (the file model when none is given) is loaded in a
    // service of that live mode; otherwise asks, and on "yes" loads it and runs `action` after.
    // `operation_label` completes the prompt's "Для ...".
    virtual void ensure_model_loaded_then(std::string_view operation_label, std::function<void()> action,
                                          const std::optional<std::string>& model_size, bool live_mode) = 0;
    // The live model of the settings is loaded in the current live-mode service.
    virtual bool live_model_ready() const = 0;
    // The service's loaded models count as gone (its workers were stopped or replaced).
    virtual void forget_preloaded_model_keys() = 0;
    // Stops the current service by force and makes a fresh one for the live model (live mode) or
    // the file model; its loaded models are forgotten.
    virtual void replace_transcription_service(bool live_mode) = 0;
    // The current service; null while none is made.
    virtual std::shared_ptr<recognition::TranscriptionService> transcription_service() const = 0;
};

}  // namespace tindrel::ui
