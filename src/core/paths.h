#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tindrel::core {

// The per-user data directory, computed afresh on every call; never created here. Always absolute.
std::filesystem::path data_dir();
std::filesystem::path database_path();
std::filesystem::path log_path();

enum class Platform { linux_like, windows, macos };

// What data_dir() depends on, so every platform's branch can be computed anywhere.
struct DataDirInputs {
    Platform platform = Platform::linux_like;
    std::map<std::string, std::string> environment;
    std::filesystem::path home;         // absolute, as home_dir() gives it
    std::filesystem::path current_dir;  // absolute
};

std::filesystem::path data_dir_for(const DataDirInputs& inputs);

// "~" or "~/..." expanded to the home directory, made absolute and with every symbolic link along
// it replaced by its target — also a link whose target does not exist yet, so that creating the
// result creates the target rather than failing on the link.
std::filesystem::path expand_user_absolute(const std::string& text);

// The home directory: HOME when it names an absolute path, else the account's home folder from
// the user database when that is absolute, else "/". Relative values are ignored, never resolved
// against the current folder.
std::filesystem::path home_dir();
std::filesystem::path home_dir_from(const std::optional<std::string>& home_variable,
                                    const std::optional<std::string>& account_home);

}  // namespace tindrel::core
