#pragma once

// Temporary folders of worker processes. A service that starts a worker makes it a folder of its
// own inside the temporary folder and names it to the worker as its TMPDIR, so every temporary
// file the worker (and every program it starts) makes lies inside; once the worker's process has
// ended, however it ended, the service removes the folder with whatever is left in it. The name
// carries the process id of the service that made it, so a later start can tell the folders of
// services that are gone (killed before they could clean up) from those still in use.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tindrel::core {

// Every worker folder's name: this prefix, the worker's kind, "-", the owner's process id, "-" and
// six random characters.
inline constexpr std::string_view WORKER_FOLDER_PREFIX = "tindrel-";

// The folder a worker is told to keep its temporary files in.
inline constexpr const char* TEMPORARY_FOLDER_ENV = "TMPDIR";

// A new folder "tindrel-<kind>-<this process id>-XXXXXX" (mode 0700) inside `parent` (the
// temporary folder when absent). Raises std::filesystem::filesystem_error when it cannot be made.
std::filesystem::path make_worker_folder(std::string_view kind,
                                         const std::optional<std::filesystem::path>& parent = std::nullopt);

// Removes the folder and everything below it. A program that is still ending may add a file while
// the folder is removed, so a failed removal is tried again a few times. Never throws; false when
// the folder is still there.
bool remove_worker_folder(const std::filesystem::path& folder) noexcept;

// The owner's process id a worker folder's name carries; absent for any other name.
std::optional<pid_t> worker_folder_owner(std::string_view name);

// Removes every worker folder in `parent` (the temporary folder when absent) whose owner is no
// longer running, with its contents, and so every process folder too (process_folder.h); folders
// of running owners (this process among them) stay.
// Returns how many were removed. Never throws.
std::size_t sweep_stale_worker_folders(
    const std::optional<std::filesystem::path>& parent = std::nullopt) noexcept;

}  // namespace tindrel::core
