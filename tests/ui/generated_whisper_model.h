#pragma once

// The generated Whisper model (tools/make-test-whisper-model) as the window's tests use it: its
// bytes, made once per test program, and the place in the model cache where the program looks for
// a model of that name first.

#include <filesystem>
#include <string>

namespace tindrel::ui::testing {

// The f16 model of the tool's default seed.
const std::string& generated_model_bytes();

// Where the program keeps the Whisper model `model` once downloaded (HF_HOME decides the root).
std::filesystem::path cached_whisper_model_path(const std::string& model);

}  // namespace tindrel::ui::testing
