#pragma once

// The checks of the recognition engine: the engine itself, its decoding guard, and the CUDA
// runtime it would use (probed in a fresh worker, as a recognition worker would load it).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/environment.h"
#include "selftest/internal/probes.h"

namespace tindrel::selftest::internal {

// "ctranslate2": the engine comes up; "whisper.cpp <version>, CUDA devices=<count>".
std::string engine_probe();

// "whisper_runtime": the decoding guard installed (`frozen`: the packaged rule), the engine up
// with its CPU backend; a packaged build fails unless the guard is in force. "whisper.cpp
// <version>, decoder=" the shipped FFmpeg with in-memory PCM (packaged) or "source runtime".
std::string whisper_runtime_probe(bool frozen);

// Which cuBLAS the CUDA check loads on a platform: the library's name ("not applicable" where
// none is loaded) and the folder added to the search for that one load (Windows: the "bin" of
// CUDA_PATH when that names a folder).
struct CublasLoad {
    std::string library;
    std::optional<std::filesystem::path> search_folder{};
    bool operator==(const CublasLoad&) const = default;
};
inline constexpr const char* CUBLAS_NOT_APPLICABLE = "not applicable";
// `major` is the CUDA major release the build's CUDA backend was made with.
CublasLoad cublas_load_for(const std::string& platform, const core::Environment& environment, int major);

// The worker's part of the CUDA check: cuBLAS loaded (its loader's message on failure), the
// engine's CUDA devices counted, device 0's compute types listed. Its detail, as the check reports it.
std::string cuda_runtime_probe(const CublasLoad& load);

// "ctranslate2_cuda_runtime": cuda_runtime_probe in a fresh worker within `limit`; an answer
// that is no non-empty text fails.
std::string cuda_runtime_check(const CublasLoad& load, const std::optional<std::filesystem::path>& executable,
                               std::chrono::milliseconds limit = GPU_WORKER_CHECK_TIMEOUT);

nlohmann::json cublas_load_to_json(const CublasLoad& load);
CublasLoad cublas_load_from_json(const nlohmann::json& value);

}  // namespace tindrel::selftest::internal
