#pragma once

// The lock a download holds on its target for as long as it works on it, so that two downloads of
// one file (two processes, or two threads) never fetch it side by side and never take each other's
// partial file: the second waits, then finds the first one's finished file. A lock file beside the
// target (D.part.lock) is held with flock(); the holder removes it when it is done, and a waiter
// that finds its file was removed meanwhile starts over on the new one. A lock of a process that
// died is released by the system, and its file reused.

#include <filesystem>

#include "acquisition/download_records.h"
#include "core/child_process.h"

namespace tindrel::acquisition::internal {

class TargetLock {
public:
    // Waits until the lock is had, testing the cancel event a few times a second (DownloadCancelled).
    TargetLock(const std::filesystem::path& target, const CancelEvent& cancel_event);
    ~TargetLock();
    TargetLock(const TargetLock&) = delete;
    TargetLock& operator=(const TargetLock&) = delete;

    // Whether another download held the lock when this one asked for it.
    bool waited() const { return waited_; }

private:
    std::filesystem::path path_;
    core::UniqueFd fd_;
    bool waited_ = false;
};

}  // namespace tindrel::acquisition::internal
