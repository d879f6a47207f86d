#pragma once

// Keeping a settings file that cannot be read: before a save writes a new file in its place, the
// old one is moved aside under a name of its own, so nothing the user wrote in it is lost.

#include <filesystem>

namespace tindrel::settings::internal {

// Renames `from` to `to` unless something is already at `to`; false (and `from` left where it
// is) when `to` exists. Other failures throw std::filesystem::filesystem_error.
bool rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves the settings file to "settings.json.corrupt-SECONDS-HEX8" in its folder (never over an
// existing file), makes the moved file owner-only and logs both paths; returns the new path.
// Throws std::filesystem::filesystem_error when it cannot be moved: the file then stays, and no
// save may replace it.
std::filesystem::path keep_unreadable_settings_file(const std::filesystem::path& path);

}  // namespace tindrel::settings::internal
