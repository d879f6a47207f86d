#pragma once

// What the Whisper tests share: the seeded test model (tools/make-test-whisper-model), built once
// per test program into a temporary folder; one loaded model; speech made by espeak-ng and decoded
// by the verified ffmpeg; and the options the program passes.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "recognition/whisper_engine.h"

namespace tindrel::recognition::testing {

// The test model file of that weight type ("f16", "f32" or "q8_0"; 4 + 4 layers of width 64).
const std::filesystem::path& test_whisper_model(const std::string& ftype = "f16");

// The f16 test model loaded on the CPU, shared by the tests of one program.
std::shared_ptr<WhisperModel> shared_test_model();

// espeak-ng's speech of the text as a WAV file in a folder of the test program (kept until its end).
const std::filesystem::path& spoken_wav(const std::string& text);

// That speech as mono 16 kHz samples.
const std::vector<float>& spoken(const std::string& text);

// A few seconds of speech, and over half a minute of it (two 30-second windows and more).
inline const std::string SHORT_SPEECH = "The quick brown fox jumps over the lazy dog, then it runs away.";
const std::vector<float>& long_speech();

// The options the program passes (beam search of 2, context kept, no voice filter), on one
// thread: ggml's worker threads wait for each other by spinning, which a machine busy with the
// rest of the suite turns into minutes.
WhisperOptions program_options(bool word_timestamps);

}  // namespace tindrel::recognition::testing
