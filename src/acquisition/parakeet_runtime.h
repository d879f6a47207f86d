#pragma once

// The NeMo-Speech runtime with its pinned Parakeet model file, as the installer verifies and
// resolves it and the Parakeet runner uses it.

#include <filesystem>
#include <string>

namespace tindrel::acquisition {

inline constexpr const char* PARAKEET_BACKEND = "nemo-speech";
inline constexpr const char* PARAKEET_REVISION = "541d1f99c6b0c3cd0b11a95167540bb8edefd82b";
inline constexpr const char* NEMO_SPEECH_SOURCE_REVISION = "5be7bfb104802131e61fe679b3f1401b27270216";
inline constexpr const char* NEMO_SPEECH_RUNTIME_VERSION = "1.0.0";
inline constexpr const char* NEMO_SPEECH_DEVICE = "cpu";

struct ParakeetRuntime {
    std::filesystem::path executable{};
    std::filesystem::path model_path{};
    std::string model_revision = PARAKEET_REVISION;
    std::string model_sha256{};  // the pinned digest of the model file, filled in by the installer
    std::string runtime_version = NEMO_SPEECH_RUNTIME_VERSION;
    std::string runtime_source_revision = NEMO_SPEECH_SOURCE_REVISION;
    std::string runtime_backend = PARAKEET_BACKEND;
    std::string runtime_device = NEMO_SPEECH_DEVICE;
    bool operator==(const ParakeetRuntime&) const = default;
};

}  // namespace tindrel::acquisition
