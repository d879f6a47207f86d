/*
 * Guards one installation root with a lock folder that mkdir either creates or finds, so two
 * callers cannot both succeed. acquire_install_lock loops: it tries to create the folder and put
 * owner.json with a fresh token into it; when the folder exists, it tests it for staleness,
 * reports once and sleeps. The token ties the returned InstallLock to the record on disk, and
 * release_install_lock compares the two before it deletes anything. Host name and process id in
 * the same record let a waiter on that host notice a dead holder; the folder's age covers the
 * other cases.
 */
#include "acquisition/install_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "acquisition/parakeet_errors.h"
#include "acquisition/process_control.h"
#include "core/atomic_file.h"
#include "core/random_id.h"
#include "core/wall_clock.h"

namespace tindrel::acquisition {

namespace fs = std::filesystem;

namespace {

constexpr const char* OWNER_FILE = "owner.json";

// The owner record, or absent when it is missing, unreadable or not a JSON object.
std::optional<nlohmann::json> read_owner(const fs::path& lock_folder) {
    std::ifstream in(lock_folder / OWNER_FILE, std::ios::binary);
    if (!in) return std::nullopt;
    // The third argument turns parse exceptions off: broken text yields a discarded value, which
    // is not an object and so ends as absent.
    nlohmann::json owner = nlohmann::json::parse(in, nullptr, false);
    if (!owner.is_object()) return std::nullopt;
    return std::make_optional(std::move(owner));
}

// The owner's "pid" as an integer; 0 when it is missing or not a number.
long long owner_pid(const nlohmann::json& owner) {
    const auto found = owner.find("pid");
    if (found == owner.end()) return 0;
    if (found->is_number_integer()) return found->get<long long>();
    if (found->is_number_float()) {
        const double value = found->get<double>();
        // NaN and magnitudes from 9.2e18 up are refused before the cast, since converting a double
        // outside the range of long long is undefined; the limit sits just under 2^63, about
        // 9.223e18. So 4321.0 gives 4321, while 1e19 gives 0, which recover_stale_install_lock
        // takes as no usable process id.
        if (value != value || value >= 9.2e18 || value <= -9.2e18) return 0;
        return static_cast<long long>(value);
    }
    return 0;
}

void write_owner(const fs::path& lock_folder, const std::string& token) {
    const nlohmann::json owner = {{"created_at", core::wall_clock_seconds()},
                                  {"host", this_host_name()},
                                  {"pid", static_cast<long long>(::getpid())},
                                  {"schema_version", INSTALL_LOCK_SCHEMA},
                                  {"token", token}};
    core::write_file_atomically(lock_folder / OWNER_FILE, owner.dump(-1, ' ', true), 0644);
}

// Seconds since the folder was last changed, by the wall clock; absent when it cannot be read.
std::optional<double> folder_age_seconds(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
    const double changed =
        static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    return core::wall_clock_seconds() - changed;
}

ModelDownloadProgress waiting_record(const std::string& token, const InstallLockSubject& subject) {
    ModelDownloadProgress record;
    record.job_id = subject.job_prefix + token;
    record.model_kind = subject.model_kind;
    record.stage = "waiting";
    record.detail = subject.waiting_detail;
    record.updated_at = core::wall_clock_seconds();
    return record;
}

}  // namespace

// The lock lies beside the root, not in it, so the root can be renamed or replaced while the lock
// is held: /data/parakeet is guarded by /data/.parakeet.install-lock.
fs::path install_lock_folder(const fs::path& target) {
    return target.parent_path() / ("." + target.filename().string() + ".install-lock");
}

std::string this_host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

bool process_exists(pid_t pid) {
    // Zero and negative ids address groups of processes in kill, not a single one, so they count
    // as absent.
    if (pid <= 0) return false;
    if (::kill(pid, 0) == 0) return true;
    // Not permitted: it exists, under another user.
    return errno != ESRCH;
}

bool recover_stale_install_lock(const fs::path& lock_folder) {
    const auto age = folder_age_seconds(lock_folder);
    if (!age) return false;
    bool stale = *age > INSTALL_LOCK_STALE_SECONDS;
    // A folder within the age limit is stale only if its record names this host and a process id
    // that fits pid_t and no longer exists. Without a readable owner.json, as between mkdir and
    // write_owner in acquire_install_lock, it counts as held.
    if (!stale) {
        if (const auto owner = read_owner(lock_folder)) {
            const auto host = owner->find("host");
            const long long pid = owner_pid(*owner);
            const bool this_host = host != owner->end() && host->is_string() && *host == this_host_name();
            stale = this_host && pid > 0 && pid <= std::numeric_limits<pid_t>::max() &&
                    !process_exists(static_cast<pid_t>(pid));
        }
    }
    if (!stale) return false;
    const auto seconds = static_cast<long long>(core::wall_clock_seconds());
    fs::path aside = lock_folder;
    aside += ".stale-" + std::to_string(seconds) + "-" + core::random_hex(8);
    std::error_code lost_race;  // another waiter moved it first
    fs::rename(lock_folder, aside, lost_race);
    return !lost_race;
}

InstallLock acquire_install_lock(const fs::path& target, const ProgressCallback& progress,
                                 const CancelEvent& cancel_event, double timeout_seconds,
                                 const InstallLockSubject& subject) {
    const auto check_cancel = [&] {
        if (subject.check_cancelled) {
            subject.check_cancelled(cancel_event);
        } else {
            check_install_cancelled(cancel_event);
        }
    };
    const fs::path folder = install_lock_folder(target);
    const std::string token = core::random_hex(32);
    const auto started = std::chrono::steady_clock::now();
    bool reported = false;
    while (true) {
        check_cancel();
        if (::mkdir(folder.c_str(), 0755) == 0) {
            try {
                // The folder exists by now but names no holder. If the write fails it must go
                // again, or others would wait for it until it reaches the stale age.
                write_owner(folder, token);
            } catch (...) {
                std::error_code ignored;
                fs::remove(folder, ignored);
                throw;
            }
            return {folder, token};
        }
        if (errno != EEXIST) {
            throw fs::filesystem_error("cannot create the install lock", folder,
                                       std::error_code(errno, std::generic_category()));
        }
        // The result is not needed: whether or not the folder was moved, the next round's mkdir
        // decides who gets the lock.
        recover_stale_install_lock(folder);
        if (!reported) {
            reported = true;
            if (progress) progress(waiting_record(token, subject));
        }
        const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - started;
        // Tested after mkdir, so a timeout of 0 still makes one attempt.
        if (waited.count() >= timeout_seconds) {
            if (subject.timed_out) subject.timed_out();
            throw ParakeetInstallError("Timed out waiting for another Parakeet installation");
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(INSTALL_LOCK_POLL_SECONDS));
    }
}

void release_install_lock(const InstallLock& lock) noexcept {
    try {
        const auto owner = read_owner(lock.folder);
        if (!owner) return;
        const auto token = owner->find("token");
        if (token == owner->end() || !token->is_string() || *token != lock.token) return;
        std::error_code ignored;
        // The record goes first because fs::remove deletes a folder only when it is empty; until
        // the second call the folder still keeps others out.
        fs::remove(lock.folder / OWNER_FILE, ignored);
        fs::remove(lock.folder, ignored);
    } catch (...) {
        // Releasing never fails the caller; a folder left behind is recovered as stale.
    }
}

}  // namespace tindrel::acquisition
