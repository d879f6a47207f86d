#pragma once

// The lock that serialises installers of one installation root across threads, processes and
// computers sharing the data directory: a folder beside the root whose atomic creation is the
// acquisition, with "owner.json" naming the holder. A holder that crashed leaves the folder; a
// waiter on the same computer takes it over as soon as the holder's process is gone, a waiter
// elsewhere once the folder is a day old.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "acquisition/download_records.h"

namespace tindrel::acquisition {

inline constexpr double INSTALL_LOCK_WAIT_SECONDS = 14400;
inline constexpr double INSTALL_LOCK_POLL_SECONDS = 0.25;
inline constexpr double INSTALL_LOCK_STALE_SECONDS = 86400;
inline constexpr int INSTALL_LOCK_SCHEMA = 1;

// A held lock: its folder and the token written into its "owner.json".
struct InstallLock {
    std::filesystem::path folder;
    std::string token;
};

// Which installer waits: the job id prefix and kind of its "waiting" record, the record's text,
// and how it fails when cancelled or after the wait limit. The defaults are the Parakeet
// installer's.
struct InstallLockSubject {
    std::string job_prefix = "parakeet-install-";
    std::string model_kind = "parakeet";
    std::string waiting_detail = "Another Parakeet installation is already running";
    // Raises when the cancel event is set.
    std::function<void(const CancelEvent&)> check_cancelled;
    // Raises the installer's time-out error.
    std::function<void()> timed_out;
};

// A dot, the root's name and ".install-lock", in the root's parent folder.
std::filesystem::path install_lock_folder(const std::filesystem::path& target);

// Waits until the lock of `target` is free and takes it; a lock found stale is moved aside first.
// While it waits, `progress` receives one "waiting" record. Raises DownloadCancelled when the
// cancel event is set, the subject's time-out error (ParakeetInstallError by default) after
// `timeout_seconds`, and file-system errors as they are (the parent folder must exist).
InstallLock acquire_install_lock(const std::filesystem::path& target, const ProgressCallback& progress = {},
                                 const CancelEvent& cancel_event = {},
                                 double timeout_seconds = INSTALL_LOCK_WAIT_SECONDS,
                                 const InstallLockSubject& subject = {});

// Frees the lock when it is still this holder's (same token); a lock that was taken over in the
// meantime is left exactly as it is. Never raises.
void release_install_lock(const InstallLock& lock) noexcept;

// Holds a lock for its lifetime.
class HeldInstallLock {
public:
    explicit HeldInstallLock(InstallLock lock) : lock_(std::move(lock)) {}
    ~HeldInstallLock() { release_install_lock(lock_); }
    HeldInstallLock(const HeldInstallLock&) = delete;
    HeldInstallLock& operator=(const HeldInstallLock&) = delete;
    const InstallLock& lock() const { return lock_; }

private:
    InstallLock lock_;
};

// Moves an existing lock folder aside (to NAME.stale-SECONDS-HEX8) when it is stale: older than a
// day, or held by a process of this computer that no longer exists. True when it was moved here.
bool recover_stale_install_lock(const std::filesystem::path& lock_folder);

// Whether a process with this id exists, asked without affecting it (the null signal).
bool process_exists(pid_t pid);

// This computer's network name as the system reports it.
std::string this_host_name();

}  // namespace tindrel::acquisition
