#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/llama_guard.h"

namespace tindrel::selftest {

// A probe found its component missing or misbehaving.
class SelfTestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace internal {

inline constexpr std::chrono::seconds TOOL_CHECK_TIMEOUT{15};
// How long a check that waits for a fresh worker may take, its start and greeting included.
inline constexpr std::chrono::seconds WORKER_CHECK_TIMEOUT{60};
inline constexpr std::chrono::seconds GPU_WORKER_CHECK_TIMEOUT{120};

// "{what} did not finish within {N} seconds" ("... within {N} ms" for a limit of no whole seconds).
std::string did_not_finish(const std::string& what, std::chrono::milliseconds limit);

// The failure detail of a check: unqualified type name, ": ", message.
std::string failure_detail(const std::exception_ptr& error);

// Qt comes up in this process (offscreen unless QT_QPA_PLATFORM is set, also when set empty) and
// loads the icon. A Qt that cannot start ends the process: see qt_check.
std::string qt_probe(const std::filesystem::path& icon_path);

// The "qt" check: qt_probe in a fresh worker process (this program, or `executable`) within
// `limit`. A Qt that ends its process fails the check with the messages Qt gave before it did.
std::string qt_check(const std::filesystem::path& icon_path,
                     const std::optional<std::filesystem::path>& executable = std::nullopt,
                     std::chrono::milliseconds limit = WORKER_CHECK_TIMEOUT);

// A scratch database "self-test.sqlite3" is written, read back and removed, inside a folder of
// this run's own in `data_dir` (made fresh, removed afterwards), so that runs at the same time
// never touch each other's file.
std::string sqlite_probe(const std::filesystem::path& data_dir);

// One freshly started worker process (this program, or `executable`) runs the spawn probe job
// within `limit`.
std::string spawn_probe(const std::optional<std::filesystem::path>& executable = std::nullopt,
                        std::chrono::milliseconds limit = WORKER_CHECK_TIMEOUT);

struct LlamaProbeInputs {
    std::string declared_accelerator = "cpu";
    bool frozen = false;
    // Names the CUDA backend library: "ggml-cuda.dll" or "libggml-cuda.dll" on "win32",
    // "libggml-cuda.so" elsewhere.
    std::string platform = "linux";
    std::function<bool()> guard_active = core::llama_diskcache_guard_active;
    std::function<bool()> distribution_available = core::llama_diskcache_distribution_available;
    // Where llama.cpp was found, in place of the library this process loads.
    std::optional<std::filesystem::path> library_folder{};
};

// The llama.cpp check, in the calling process: a packaged build carries no real persistent-cache
// component, the guard is installed and in force, the library loads, the accelerator it can use
// is the one the build declares, and a declared "cuda" finds and loads its CUDA backend library.
std::string llama_probe(const LlamaProbeInputs& inputs);

// The same in a fresh worker within `limit`, as a "cuda" build must: the CUDA runtime loads there
// as it does in the summary model's process. A worker answer that is no non-empty text fails.
std::string llama_worker_check(const LlamaProbeInputs& inputs,
                               const std::optional<std::filesystem::path>& executable = std::nullopt,
                               std::chrono::milliseconds limit = GPU_WORKER_CHECK_TIMEOUT);

// The tool check: `tool` as found (absent: "NAME was not found"), run with "-version".
std::string tool_probe(const std::string& name, const std::optional<std::filesystem::path>& tool,
                       std::chrono::milliseconds timeout = TOOL_CHECK_TIMEOUT);

}  // namespace internal
}  // namespace tindrel::selftest
