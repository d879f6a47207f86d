#pragma once

// Everything a Parakeet installation is pinned to — the model file, the runtime's sources, its
// version and device, the files of a prebuilt runtime — as one record whose defaults are this
// release's values, and the facts of the running build that decide where a runtime comes from.
// Callers pass the record on, so a check can run against other pins (a test's own checkout and
// prefix) exactly as it runs against the release's.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/resources.h"

namespace tindrel::acquisition {

inline constexpr const char* PARAKEET_MODEL_ID = "parakeet";
inline constexpr const char* PARAKEET_BACKEND = "nemo-speech";
inline constexpr const char* PARAKEET_REPO_ID = "nvidia/parakeet-tdt-0.6b-v3";
inline constexpr const char* PARAKEET_REVISION = "541d1f99c6b0c3cd0b11a95167540bb8edefd82b";
inline constexpr const char* PARAKEET_MODEL_FILENAME = "parakeet-tdt-0.6b-v3.q8_0.gguf";
inline constexpr const char* PARAKEET_MODEL_LICENSE = "CC-BY-4.0";
inline constexpr const char* NEMO_SPEECH_SOURCE_URL = "https://github.com/NVIDIA/NeMo-Speech.cpp.git";
inline constexpr const char* NEMO_SPEECH_SOURCE_REVISION = "5be7bfb104802131e61fe679b3f1401b27270216";
inline constexpr const char* NEMO_SPEECH_GGML_REVISION = "c03b4e2bcece5134827881af90242086daf75be5";
inline constexpr const char* NEMO_SPEECH_RUNTIME_VERSION = "1.0.0";
inline constexpr const char* NEMO_SPEECH_DEVICE = "cpu";
inline constexpr int INSTALL_MANIFEST_SCHEMA = 1;
// The one platform target with a validated source build and a registered prebuilt runtime.
inline constexpr const char* LINUX_X64_CPU_TARGET = "linux-x64-cpu";

// A file a prebuilt runtime consists of, by its path below the runtime folder ("/" separators).
// An absent size or digest is not compared (and is reported as unverified).
struct PinnedFile {
    std::string path;
    std::optional<std::int64_t> size{};
    std::optional<std::string> sha256{};
};

struct ParakeetPins {
    std::string model_id = PARAKEET_MODEL_ID;
    std::string backend = PARAKEET_BACKEND;
    std::string repo_id = PARAKEET_REPO_ID;
    std::string revision = PARAKEET_REVISION;
    std::string model_filename = PARAKEET_MODEL_FILENAME;
    // This release states neither the model file's size nor its SHA-256, so both stay absent:
    // verification then checks the model file against the size and digest its installation
    // recorded, skips only the comparison with the pin, and lists it under "unverified".
    std::optional<std::int64_t> model_size{};
    std::optional<std::string> model_sha256{};
    std::string model_license = PARAKEET_MODEL_LICENSE;
    std::string source_url = NEMO_SPEECH_SOURCE_URL;
    std::string source_revision = NEMO_SPEECH_SOURCE_REVISION;
    std::string ggml_revision = NEMO_SPEECH_GGML_REVISION;
    std::string runtime_version = NEMO_SPEECH_RUNTIME_VERSION;
    std::string device = NEMO_SPEECH_DEVICE;
    int manifest_schema = INSTALL_MANIFEST_SCHEMA;
    // Per platform target, the files a prebuilt runtime must consist of. This release states no
    // sizes or digests for them: each file must exist as a regular file, and its size and digest
    // go unverified.
    std::map<std::string, std::vector<PinnedFile>> adoptable_runtime_files = {
        {LINUX_X64_CPU_TARGET,
         {{"bin/nemo-speech"},
          {"lib/libggml-base.so.0.12.0"},
          {"lib/libggml-cpu.so.0.12.0"},
          {"lib/libggml.so.0.12.0"},
          {"lib/libnemo_speech_asr.so"},
          {"share/licenses/nemo-speech/LICENSE"},
          {"share/licenses/nemo-speech/NOTICE"},
          {"share/licenses/nemo-speech/THIRD_PARTY_NOTICES.md"}}},
    };
};

// The platform target of this system: "linux-x64-cpu" and the like.
std::string platform_target();
// The target of a system by its operating system ("Linux", "Windows", "Darwin", or another
// name) and machine name ("x86_64", "aarch64", ...; empty when unknown).
std::string platform_target_for(const std::string& system, const std::string& machine);

// The shipped runtime folder of a target: the resource "parakeet-runtime", then the target.
std::filesystem::path bundled_runtime_root(const std::string& target = platform_target());

// The facts of the running build an installation depends on.
struct ParakeetHost {
    std::string target = platform_target();
    // A packaged build uses its shipped runtime and refuses the override variables.
    bool packaged = core::is_frozen();
    std::filesystem::path bundled_runtime_root = acquisition::bundled_runtime_root(target);
};

}  // namespace tindrel::acquisition
