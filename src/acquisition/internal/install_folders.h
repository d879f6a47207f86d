#pragma once

// The folders beside an installation root, each named from the root's name: the staging folder
// of an installation under way, backups of replaced installations and rejected new ones — and
// the one-step exchange of two folders.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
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

// The staging folder of one installation, created here (it must not exist) and removed with
// everything in it unless handed over.
class StagingFolder {
public:
    explicit StagingFolder(std::filesystem::path path);
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder under this name is no longer the staged installation.
    void hand_over() { owned_ = false; }

private:
    std::filesystem::path path_;
    bool owned_ = true;
};

// Puts the staged installation under the root's name and answers where the previous one went:
// one exchange where the file system has one (and `exchange` allows it), else the root renamed to
// a backup name and the staging folder to the root, the backup put back when the second rename
// fails. `on_step` hears the moments of install_swap.h; `what` names the installation in the log.
std::optional<std::filesystem::path> swap_in(StagingFolder& staging, const std::filesystem::path& root,
                                             bool exchange,
                                             const std::function<void(std::string_view moment)>& on_step,
                                             std::string_view what);

}  // namespace tindrel::acquisition::internal
