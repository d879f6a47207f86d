#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tindrel::core {

// The per-user data directory, computed afresh on every call; never created here.
std::filesystem::path data_dir();
std::filesystem::path database_path();
std::filesystem::path log_path();

enum class Platform { linux_like, windows, macos };

// What data_dir() depends on, so every platform's branch can be computed anywhere.
struct DataDirInputs {
    Platform platform = Platform::linux_like;
    std::map<std::string, std::string> environment;
    std::filesystem::path home;
    std::filesystem::path current_dir;
};

std::filesystem::path data_dir_for(const DataDirInputs& inputs);

// "~" or "~/..." expanded to the home directory, made absolute with symbolic links resolved
// (as far as they exist).
std::filesystem::path expand_user_absolute(const std::string& text);
std::filesystem::path home_dir();

}  // namespace tindrel::core
