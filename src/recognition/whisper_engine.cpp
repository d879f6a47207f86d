#include "recognition/whisper_engine.h"

#include <stdexcept>

namespace tindrel::recognition {

WhisperEngine& whisper_engine() {
    throw std::runtime_error(std::string("the ") + WHISPER_ENGINE_NAME + " engine is not part of this build yet");
}

}  // namespace tindrel::recognition
