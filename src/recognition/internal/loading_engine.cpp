#include "recognition/internal/loading_engine.h"

#include <exception>
#include <utility>

namespace tindrel::recognition::internal {

const WhisperEngine* available_engine(const WhisperEngine* given, std::string& why) {
    if (given) return given;
    try {
        return &whisper_engine();
    } catch (const std::exception& error) {
        why = error.what();
        return nullptr;
    }
}

// The decoder guard and the ffmpeg-fed model wrapper join here once they are part of the build;
// until then a model is handed out as the engine built it.
void install_decoder_guard() {}

std::shared_ptr<WhisperModel> with_bundled_decoder(std::unique_ptr<WhisperModel> model) {
    return std::shared_ptr<WhisperModel>(std::move(model));
}

}  // namespace tindrel::recognition::internal
