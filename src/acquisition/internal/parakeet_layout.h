#pragma once

// The folders beside an installation root, each named from the root's name: the staging folder
// of an installation under way, backups of replaced installations and rejected new ones — and
// the one-step exchange of two folders.

#include <filesystem>
#include <vector>

namespace tindrel::acquisition::internal {

// ".{name}.staging-{32 hex digits}" beside the root.
std::filesystem::path new_staging_folder_name(const std::filesystem::path& root);
// The staging folders of the root that exist now, in name order.
std::vector<std::filesystem::path> staging_folders(const std::filesystem::path& root);
// "{name}.invalid-{seconds}", with "-{8 hex digits}" when that name is taken.
std::filesystem::path backup_name(const std::filesystem::path& root);
// "{name}.failed-{seconds}-{8 hex digits}".
std::filesystem::path rejected_name(const std::filesystem::path& root);

// Swaps the two folders' names in one step, so each name always holds one of them. False when the
// file system cannot exchange (nothing changed then); other failures raise.
bool exchange_folders(const std::filesystem::path& first, const std::filesystem::path& second);

// Copies a file with its permission bits and its access and modification times, creating the
// target's folder.
void copy_file_with_times(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a folder with everything in it, ignoring failures.
void remove_quietly(const std::filesystem::path& folder) noexcept;

}  // namespace tindrel::acquisition::internal
