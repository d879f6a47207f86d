#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace tindrel::selftest {

// A probe found its component missing or misbehaving.
class SelfTestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace internal {

inline constexpr std::chrono::seconds TOOL_CHECK_TIMEOUT{15};

// The failure detail of a check: unqualified type name, ": ", message.
std::string failure_detail(const std::exception_ptr& error);

// Qt comes up in this process (offscreen unless QT_QPA_PLATFORM is set, also when set empty) and
// loads the icon. A Qt that cannot start ends the process: see qt_check.
std::string qt_probe(const std::filesystem::path& icon_path);

// The "qt" check: qt_probe in a fresh worker process (this program, or `executable`). A Qt that
// ends its process fails the check with the messages Qt gave before it did.
std::string qt_check(const std::filesystem::path& icon_path,
                     const std::optional<std::filesystem::path>& executable = std::nullopt);

// A scratch database "self-test.sqlite3" is written, read back and removed, inside a folder of
// this run's own in `data_dir` (made fresh, removed afterwards), so that runs at the same time
// never touch each other's file.
std::string sqlite_probe(const std::filesystem::path& data_dir);

// One freshly started worker process (this program, or `executable`) runs the spawn probe job.
std::string spawn_probe(const std::optional<std::filesystem::path>& executable = std::nullopt);

// The llama.cpp check, in this process: the guard is installed and in force (`guard_active`), the
// library loads, and the accelerator it can use is the one the build declares; a declared "cuda"
// also needs its CUDA backend library to load. `library_folder` overrides where llama.cpp was found.
std::string llama_probe(const std::string& declared_accelerator, const std::function<bool()>& guard_active,
                        const std::optional<std::filesystem::path>& library_folder = std::nullopt);

// The tool check: `tool` as found (absent: "NAME was not found"), run with "-version".
std::string tool_probe(const std::string& name, const std::optional<std::filesystem::path>& tool,
                       std::chrono::milliseconds timeout = TOOL_CHECK_TIMEOUT);

}  // namespace internal
}  // namespace tindrel::selftest
