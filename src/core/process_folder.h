#pragma once

// A temporary folder of this process's own, for the temporary files it makes and hands on to
// others (the import WAV that outlives the analysis which filled it). It is named and made as a
// worker folder is, carrying this process's id, so that when this process is killed before it
// can clean up, a later start sweeps it (sweep_stale_worker_folders).

#include <filesystem>
#include <optional>
#include <string_view>

namespace tindrel::core {

// This process's folder "tindrel-<kind>-<this process id>-XXXXXX" (mode 0700) inside `parent`
// (the temporary folder when absent): made at the first call, the same one afterwards, and made
// anew when it has gone meanwhile. It goes with everything in it when this process exits
// normally. Thread-safe. Raises std::filesystem::filesystem_error when it cannot be made.
std::filesystem::path process_temporary_folder(
    std::string_view kind, const std::optional<std::filesystem::path>& parent = std::nullopt);

}  // namespace tindrel::core
