#pragma once

// The lock that makes each read-modify-write of the settings file one step for every thread and
// every process of the program.

#include <chrono>
#include <filesystem>
#include <mutex>

#include "core/child_process.h"

namespace tindrel::settings::internal {

// How long a save waits for another one before it gives up with SettingsLockError.
inline constexpr std::chrono::milliseconds SETTINGS_LOCK_PATIENCE{10000};

// Held from construction to destruction: first the process's own lock (one for every settings
// file), then an exclusive advisory lock (flock) on settings_lock_path(settings_file), which is
// created owner-only beside the file (its folder too) and never removed, so every process meets
// the same lock file. The lock file is apart from the settings file, so replacing the settings file
// by a rename never drops the lock. Throws SettingsLockError when the lock file cannot be opened
// or another holder keeps the lock longer than `patience`.
class SettingsFileLock {
public:
    explicit SettingsFileLock(const std::filesystem::path& settings_file,
                              std::chrono::milliseconds patience = SETTINGS_LOCK_PATIENCE);
    SettingsFileLock(const SettingsFileLock&) = delete;
    SettingsFileLock& operator=(const SettingsFileLock&) = delete;
    // Closing the lock file releases the advisory lock; then the process lock goes.
    ~SettingsFileLock() = default;

private:
    std::unique_lock<std::timed_mutex> process_lock_;
    core::UniqueFd lock_file_;
};

}  // namespace tindrel::settings::internal
