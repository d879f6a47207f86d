#pragma once

// whisper.cpp reads a model file without checking what it reads: a cut or foreign file makes it
// allocate from garbage sizes, abort on an unknown weight type, or load no tensors at all and
// crash later. So every file is checked here before whisper.cpp sees it.

#include <cstdint>
#include <filesystem>

namespace tindrel::recognition::internal {

// What the header of a checked file says.
struct WhisperModelFacts {
    std::int32_t n_vocab = 0;
    std::int32_t n_audio_state = 0;
    std::int32_t n_audio_layer = 0;
    std::int32_t n_text_layer = 0;
    std::int32_t n_mels = 0;
    std::int32_t ftype = 0;  // as stored: 1000 * quantisation version + the ggml file type
    std::int32_t tensor_count = 0;
};

// Checks that the file is a complete GGML Whisper model as whisper.cpp loads it: the magic, hyper-
// parameters of a Whisper geometry and a weight type whisper.cpp knows, the mel filters, the
// vocabulary (with its blank token), and exactly the tensors the hyper-parameters call for, each
// of the right shape and type with all its data inside the file, and nothing after the last.
// Throws std::runtime_error naming the path and what is wrong.
WhisperModelFacts check_whisper_model_file(const std::filesystem::path& path);

}  // namespace tindrel::recognition::internal
