/*
 * Makes, removes and sweeps the temporary folders of workers, with the folder's name as the only
 * record of its owner. Making a folder writes this process's id into the name; the sweep parses it
 * back, asks the system whether that process still exists and passes the folders of ended owners
 * to the ordinary removal. The maker and the parser must therefore agree on the name's layout.
 * Making throws on failure, while removal and sweeping answer through their return value and the
 * log.
 */
#include "core/worker_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdlib.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <system_error>
#include <thread>

#include "core/logging.h"
#include "core/worker/protocol.h"

namespace tindrel::core {

namespace fs = std::filesystem;

namespace {

// A removal that races with a program still writing into the folder is tried this often.
constexpr int REMOVAL_ATTEMPTS = 5;
constexpr std::chrono::milliseconds REMOVAL_PAUSE{20};
constexpr std::size_t RANDOM_PART = 6;

fs::path parent_or_temporary(const std::optional<fs::path>& parent) {
    return parent ? *parent : fs::temp_directory_path();
}

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists under
// another user. An id since reused by another process also counts as running, so that folder
// stays.
bool is_running(pid_t pid) {
    if (pid <= 1) return true;  // never a folder owner; left alone
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

fs::path make_worker_folder(std::string_view kind, const std::optional<fs::path>& parent) {
    if (!worker::is_valid_worker_kind(kind))
        throw std::invalid_argument("invalid worker kind: " + std::string(kind));
    std::string pattern =
        (parent_or_temporary(parent) / (std::string(WORKER_FOLDER_PREFIX) + std::string(kind) + "-" +
                                        std::to_string(::getpid()) + "-XXXXXX"))
            .string();
    // mkdtemp replaces the six X in place, so the pattern must be a writable string and holds the
    // real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {  // mode 0700
        throw fs::filesystem_error("cannot create a worker's temporary folder", fs::path(pattern),
                                   std::error_code(errno, std::generic_category()));
    }
    return fs::path(pattern);
}

bool remove_worker_folder(const fs::path& folder) noexcept {
    std::error_code ec;
    for (int attempt = 0; attempt < REMOVAL_ATTEMPTS; ++attempt) {
        ec.clear();
        fs::remove_all(folder, ec);
        if (!ec) return true;
        if (!fs::exists(fs::symlink_status(folder, ec))) return true;
        std::this_thread::sleep_for(REMOVAL_PAUSE);
    }
    log_quietly(spdlog::level::warn,
                "could not remove the worker folder " + folder.string() + ": " + ec.message());
    return false;
}

std::optional<pid_t> worker_folder_owner(std::string_view name) {
    // The 4 stands for the shortest middle part: one character of kind, a dash, one digit and a
    // dash. It also keeps the subtraction below from wrapping.
    if (!name.starts_with(WORKER_FOLDER_PREFIX) ||
        name.size() < WORKER_FOLDER_PREFIX.size() + RANDOM_PART + 4)
        return std::nullopt;
    // ...-<pid>-XXXXXX
    const std::size_t random_dash = name.size() - RANDOM_PART - 1;
    if (name[random_dash] != '-') return std::nullopt;
    const std::string_view head = name.substr(0, random_dash);
    // Searching from the right finds the id even if the kind holds a dash. In
    // tindrel-asr-4321-Ab12Cd the head has 16 characters, this dash is at 11, the kind is asr and
    // the digits are 4321.
    const std::size_t pid_dash = head.rfind('-');
    if (pid_dash == std::string_view::npos || pid_dash < WORKER_FOLDER_PREFIX.size() + 1) return std::nullopt;
    const std::string_view kind =
        head.substr(WORKER_FOLDER_PREFIX.size(), pid_dash - WORKER_FOLDER_PREFIX.size());
    const std::string_view digits = head.substr(pid_dash + 1);
    if (!worker::is_valid_worker_kind(kind) || digits.empty()) return std::nullopt;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // Trailing characters, a number too large for pid_t and zero all make the name a foreign one,
    // which the sweep leaves alone.
    if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
    return pid;
}

std::size_t sweep_stale_worker_folders(const std::optional<fs::path>& parent) noexcept {
    std::size_t removed = 0;
    try {
        std::error_code ec;
        // A failure to open or advance the listing lands in ec and ends the loop with the count so
        // far; the catch below takes what still throws, such as looking up the temporary folder.
        for (fs::directory_iterator entry(parent_or_temporary(parent), ec), end; !ec && entry != end;
             entry.increment(ec)) {
            const std::string name = entry->path().filename().string();
            const auto owner = worker_folder_owner(name);
            if (!owner || is_running(*owner)) continue;
            // Only real folders of this user: never a link, never another user's folder.
            struct stat st {};
            if (::lstat(entry->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
                continue;
            if (remove_worker_folder(entry->path())) {
                ++removed;
                log_quietly(spdlog::level::info, "removed the stale worker folder " + entry->path().string() +
                                                     " of the ended process " + std::to_string(*owner));
            }
        }
    } catch (const std::exception& error) {
        log_quietly(spdlog::level::warn,
                    std::string("could not sweep stale worker folders: ") + error.what());
    }
    return removed;
}

}  // namespace tindrel::core
