/*
 * Deletes one temporary audio file on a best-effort basis: a failure goes to the log and is not
 * passed on to the caller.
 */
#include "ui/processing/media_temporary_audio.h"

#include <filesystem>
#include <system_error>

#include "core/logging.h"

namespace tindrel::ui {

void remove_temporary_audio_path(const std::optional<std::string>& path) {
    if (!path || path->empty()) return;
    // With an error_code the call reports a failure here instead of throwing filesystem_error.
    std::error_code error;
    std::filesystem::remove(*path, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        core::log_quietly(spdlog::level::warn,
                          "failed to remove temporary media audio path=" + *path + ": " + error.message());
    }
}

}  // namespace tindrel::ui
