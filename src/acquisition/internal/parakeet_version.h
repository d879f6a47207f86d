#pragma once

// The runtime program of a runtime folder, and the check that it runs and is the pinned version.

#include <filesystem>
#include <string>

namespace tindrel::acquisition::internal {

inline constexpr double VERSION_CHECK_TIMEOUT_SECONDS = 20;

// The folder's bin/nemo-speech (bin/nemo-speech.exe on Windows); its libraries lie in lib/.
std::filesystem::path runtime_executable(const std::filesystem::path& runtime_folder);

// Runs `executable --version` with the runtime's lib/ folder as the library path and no preloaded
// libraries; its only non-empty output line must be "nemo-speech {version}". ParakeetInstallError
// says what is wrong.
void verify_runtime_version(const std::filesystem::path& executable, const std::string& version);

}  // namespace tindrel::acquisition::internal
