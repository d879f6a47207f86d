#pragma once

// How model loading reaches the Whisper engine: the engine a caller gave or the process's one,
// and the decoder guard every loaded model is wrapped in.

#include <memory>
#include <string>

#include "recognition/whisper_engine.h"

namespace tindrel::recognition::internal {

// The given engine, else the process's one; absent (with the reason in `why`) when the process's
// engine cannot be had.
const WhisperEngine* available_engine(const WhisperEngine* given, std::string& why);

// Makes sure no in-process media decoder can run in a packaged build, before a model is built.
void install_decoder_guard();

// The model as jobs get it: audio files reach the engine only as samples decoded by the bundled
// ffmpeg program.
std::shared_ptr<WhisperModel> with_bundled_decoder(std::unique_ptr<WhisperModel> model);

}  // namespace tindrel::recognition::internal
