#pragma once

// How model loading reaches the Whisper engine: the engine a caller gave or the process's one.

#include <string>

#include "recognition/whisper_engine.h"

namespace tindrel::recognition::internal {

// The given engine, else the process's one; absent (with the reason in `why`) when the process's
// engine cannot be had.
const WhisperEngine* available_engine(const WhisperEngine* given, std::string& why);

}  // namespace tindrel::recognition::internal
