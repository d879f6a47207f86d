/*
 * Names, finds, creates and swaps the folders that stand beside an installation root. A new
 * installation is built in a staging folder, which its owner object deletes unless it is handed
 * over, and swap_in then gives it the root's name. The swap uses a single exchange where possible
 * and two renames otherwise, and keeps the previous installation under a backup name. Ownership
 * must be handed over as soon as the staging name stops holding the new installation, or the
 * destructor could delete the wrong folder.
 */
#include "acquisition/internal/install_folders.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "acquisition/install_swap.h"
#include "core/logging.h"
#include "core/random_id.h"
#include "core/wall_clock.h"

namespace tindrel::acquisition::internal {

namespace fs = std::filesystem;

namespace {

// Used both to make staging names and to recognise them, so the two stay in step.
constexpr std::size_t STAGING_SUFFIX_DIGITS = 32;

std::string staging_prefix(const fs::path& root) {
    return "." + root.filename().string() + ".staging-";
}

std::string whole_seconds() {
    return std::to_string(static_cast<long long>(core::wall_clock_seconds()));
}

fs::path sibling(const fs::path& root, const std::string& suffix) {
    // Joins text instead of replacing an extension, so a root named "app.v1" keeps its full name
    // in front of the suffix.
    return root.parent_path() / (root.filename().string() + suffix);
}

bool path_exists(const fs::path& path) {
    std::error_code ignored;
    // Does not follow links, so a dangling link still counts as existing. A status that cannot be
    // read counts as existing too, which keeps callers from treating the name as free.
    return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

}  // namespace

fs::path new_staging_folder_name(const fs::path& root) {
    return root.parent_path() / (staging_prefix(root) + core::random_hex(STAGING_SUFFIX_DIGITS));
}

std::vector<fs::path> staging_folders(const fs::path& root) {
    const std::string prefix = staging_prefix(root);
    std::vector<fs::path> found;
    std::error_code error;
    // A parent folder that cannot be opened gives an empty list instead of an error.
    for (const auto& entry : fs::directory_iterator(root.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        // Length, prefix and digits must all fit, so a folder that merely starts the same way,
        // such as ".app.staging-old" for the root "app", is left out.
        if (name.size() != prefix.size() + STAGING_SUFFIX_DIGITS || !name.starts_with(prefix)) continue;
        if (name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos) continue;
        std::error_code ignored;
        if (entry.is_directory(ignored)) found.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes the result repeatable.
    std::sort(found.begin(), found.end());
    return found;
}

fs::path backup_name(const fs::path& root) {
    const fs::path plain = sibling(root, ".invalid-" + whole_seconds());
    // The time has a resolution of one second, so a second backup within it finds the plain name
    // taken and gets random digits.
    if (!path_exists(plain)) return plain;
    return fs::path(plain.string() + "-" + core::random_hex(8));
}

fs::path rejected_name(const fs::path& root) {
    return sibling(root, ".failed-" + whole_seconds() + "-" + core::random_hex(8));
}

bool exchange_folders(const fs::path& first, const fs::path& second) {
#if defined(RENAME_EXCHANGE)
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return true;
    // Saved at once, before another call can change errno.
    const int error = errno;
    // The file system (or the kernel) has no exchange.
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) return false;
    throw fs::filesystem_error("cannot exchange the folders", first, second,
                               std::error_code(error, std::generic_category()));
#else
    (void)first;
    (void)second;
    return false;
#endif
}

void copy_file_with_times(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    // Without an overwrite option this raises when the target exists, so an existing file is not
    // replaced.
    fs::copy_file(from, to);
    fs::permissions(to, fs::status(from).permissions(), fs::perm_options::replace);
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) {
        throw fs::filesystem_error("cannot read the file", from,
                                   std::error_code(errno, std::generic_category()));
    }
    // utimensat expects the access time first and the modification time second. They are set last
    // because writing the copy changes them.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
        throw fs::filesystem_error("cannot set the file's times", to,
                                   std::error_code(errno, std::generic_category()));
    }
}

void remove_quietly(const fs::path& folder) noexcept {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

StagingFolder::StagingFolder(fs::path path) : path_(std::move(path)) {
    // mkdir fails on an existing folder, so two installations cannot share one. When it throws,
    // the destructor does not run and the folder that was already there is left alone.
    if (::mkdir(path_.c_str(), 0755) != 0) {
        throw fs::filesystem_error("cannot create the staging folder", path_,
                                   std::error_code(errno, std::generic_category()));
    }
}

StagingFolder::~StagingFolder() {
    if (owned_) remove_quietly(path_);
}

std::optional<fs::path> swap_in(StagingFolder& staging, const fs::path& root, bool exchange,
                                const std::function<void(std::string_view)>& on_step, std::string_view what) {
    const auto step = [&](std::string_view moment) {
        if (on_step) on_step(moment);
    };
    // A first installation needs one rename and has no backup to report.
    if (!path_exists(root)) {
        fs::rename(staging.path(), root);
        staging.hand_over();
        step(SWAP_DONE);
        return std::nullopt;
    }
    const fs::path backup = backup_name(root);
    // When the exchange is not available nothing has moved yet, and the two renames below take
    // over.
    if (exchange && exchange_folders(staging.path(), root)) {
        // The staging name holds the previous installation now: it is kept, never removed.
        staging.hand_over();
        // The hand-over comes first because a callback that throws here would otherwise let the
        // destructor delete the previous installation.
        step(SWAP_EXCHANGED);
        std::error_code error;
        fs::rename(staging.path(), backup, error);
        step(SWAP_DONE);
        // The new installation is already in place, so a failed backup rename is logged instead of
        // raised, and the caller gets the staging name as the place of the previous one.
        if (!error) return backup;
        // The next installer moves it aside.
        core::log_quietly(spdlog::level::warn, "The previous " + std::string(what) + " installation stays at " +
                                                   staging.path().string() + ": " + error.message());
        return staging.path();
    }
    // From here until the second rename the root's name holds nothing.
    fs::rename(root, backup);
    step(SWAP_ROOT_MOVED_ASIDE);
    try {
        fs::rename(staging.path(), root);
    } catch (...) {
        std::error_code ignored;
        // Puts the previous installation back if the root's name is still free. An error in doing
        // so is dropped so that the caller sees the original failure; staging is still owned and
        // gets removed.
        if (path_exists(backup) && !path_exists(root)) fs::rename(backup, root, ignored);
        throw;
    }
    staging.hand_over();
    step(SWAP_DONE);
    return backup;
}

}  // namespace tindrel::acquisition::internal
