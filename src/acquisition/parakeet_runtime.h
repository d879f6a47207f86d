#pragma once

// The Parakeet runtime: the outside `nemo-speech` program with its one pinned model file, as
// recognition resolves it for every decode. Installing and verifying it lives here too.

#include <filesystem>
#include <functional>
#include <string>

#include "acquisition/download_records.h"
#include "acquisition/parakeet_errors.h"

namespace tindrel::acquisition {

inline constexpr const char* PARAKEET_MODEL_ID = "parakeet";
inline constexpr const char* PARAKEET_BACKEND = "nemo-speech";
inline constexpr const char* PARAKEET_REPO_ID = "nvidia/parakeet-tdt-0.6b-v3";
inline constexpr const char* PARAKEET_REVISION = "541d1f99c6b0c3cd0b11a95167540bb8edefd82b";
inline constexpr const char* PARAKEET_MODEL_FILENAME = "parakeet-tdt-0.6b-v3.q8_0.gguf";
inline constexpr const char* NEMO_SPEECH_SOURCE_REVISION = "5be7bfb104802131e61fe679b3f1401b27270216";
inline constexpr const char* NEMO_SPEECH_RUNTIME_VERSION = "1.0.0";
inline constexpr const char* NEMO_SPEECH_DEVICE = "cpu";

// A resolved runtime: the program, its model and the pinned facts about them.
struct ParakeetRuntime {
    std::filesystem::path executable{};
    std::filesystem::path model_path{};
    std::string model_revision = PARAKEET_REVISION;
    // The pinned digest of the model file; empty while the release record does not state it.
    std::string model_sha256{};
    std::string runtime_version = NEMO_SPEECH_RUNTIME_VERSION;
    std::string runtime_source_revision = NEMO_SPEECH_SOURCE_REVISION;
    std::string runtime_backend = PARAKEET_BACKEND;
    std::string runtime_device = NEMO_SPEECH_DEVICE;
    bool operator==(const ParakeetRuntime&) const = default;
};

// The runtime recognition uses: TINDREL_PARAKEET_BINARY with TINDREL_PARAKEET_MODEL_PATH when
// both are set (development runs only), else the verified installation in the data directory.
// Throws ParakeetRuntimeUnavailable with the reason.
ParakeetRuntime resolve_parakeet_runtime();

using ParakeetInstallProgress = std::function<void(const ModelDownloadProgress&)>;

// Installs the pinned runtime and model as one verified unit and answers the runtime.
ParakeetRuntime install_parakeet_runtime(const ParakeetInstallProgress& progress = {},
                                         const std::function<bool()>& cancelled = {});

}  // namespace tindrel::acquisition
