/*
 * A given engine returns at once and leaves `why` untouched; a std::exception from the shared
 * lookup becomes null plus its text.
 */
#include "recognition/internal/loading_engine.h"

#include <exception>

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

}  // namespace tindrel::recognition::internal
