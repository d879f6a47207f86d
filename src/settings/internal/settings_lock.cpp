#include "settings/internal/settings_lock.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "settings/settings_file.h"

namespace tindrel::settings::internal {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Saves of this process queue here instead of polling the lock file against each other.
std::timed_mutex& process_settings_mutex() {
    static std::timed_mutex mutex;
    return mutex;
}

}  // namespace

SettingsFileLock::SettingsFileLock(const fs::path& settings_file, std::chrono::milliseconds patience)
    : process_lock_(process_settings_mutex(), std::defer_lock) {
    const auto deadline = Clock::now() + patience;
    const fs::path lock_path = settings_lock_path(settings_file);
    if (!process_lock_.try_lock_until(deadline)) {
        throw SettingsLockError(lock_path, "another save of this process held the settings lock too long");
    }

    std::error_code ignored;
    if (lock_path.has_parent_path()) fs::create_directories(lock_path.parent_path(), ignored);
    // O_NONBLOCK: something other than a regular file in the lock file's place never blocks the open.
    lock_file_ = core::UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    if (!lock_file_) throw SettingsLockError(lock_path, "cannot open the settings lock file", errno);
    struct stat status {};
    if (::fstat(lock_file_.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        throw SettingsLockError(lock_path, "the settings lock file is not a regular file");
    }
    ::fchmod(lock_file_.get(), 0600);  // an older lock file may have been made with wider permissions

    // flock() cannot wait with a deadline, so a held lock is polled, at most every 10 ms.
    std::chrono::milliseconds pause{1};
    while (::flock(lock_file_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw SettingsLockError(lock_path, "cannot lock the settings lock file", errno);
        const auto now = Clock::now();
        if (now >= deadline) {
            throw SettingsLockError(lock_path, "another process held the settings lock too long");
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
}

}  // namespace tindrel::settings::internal
