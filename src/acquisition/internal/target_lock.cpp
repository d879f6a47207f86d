/*
 * Gives one download at a time hold of a target by taking flock() on a lock file beside it. The
 * file can be unlinked between open and lock, so a lock counts only once the descriptor and the
 * path prove to be the same file; otherwise the path is opened afresh. The descriptor then lives
 * in the object until its destruction.
 */
#include "acquisition/internal/target_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "acquisition/ranged_download.h"
#include "core/logging.h"

namespace tindrel::acquisition::internal {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds POLL{200};

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

// True when the descriptor still names the file at the path (the holder before may have removed it).
bool still_at_path(int fd, const fs::path& path) {
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0) return false;
    if (::stat(path.c_str(), &named) != 0) return false;
    // Inode numbers are unique only within one device, so both are compared.
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

TargetLock::TargetLock(const fs::path& target, const CancelEvent& cancel_event)
    : path_(sibling_path(target, ".part.lock")) {
    for (;;) {
        check_cancelled(cancel_event);
        core::UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!fd) fail("cannot open the download lock", path_);
        // LOCK_NB returns at once instead of blocking, which lets the cancel event be tested
        // between tries.
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) fail("cannot lock", path_);
            if (!waited_) {
                core::log_quietly(spdlog::level::info,
                                  "model download waits for another download of " + target.string());
            }
            waited_ = true;
            check_cancelled(cancel_event);
            std::this_thread::sleep_for(POLL);
        }
        if (still_at_path(fd.get(), path_)) {
            fd_ = std::move(fd);
            return;
        }
    }
}

// Runs only after a constructor that finished, so a cancelled waiter leaves the holder's file in
// place.
TargetLock::~TargetLock() {
    // Removed while held, so that no one locks a file that is about to vanish unnoticed.
    ::unlink(path_.c_str());
}

}  // namespace tindrel::acquisition::internal
