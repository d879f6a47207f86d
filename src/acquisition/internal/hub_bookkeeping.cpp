/*
 * Keeps one small JSON record per downloaded file, so that a later run can tell whether the copy
 * on disk is still the one that was fetched. record_copy stores the remote version with the file's
 * size and modification time; current_copy_version reads them back and gives the version only if
 * both still match the disk. It must therefore run after the file has reached its final place. A
 * missing or unreadable record is no error but simply means that no version is known.
 */
#include "acquisition/internal/hub_bookkeeping.h"

#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "acquisition/hub_client.h"
#include "core/atomic_file.h"
#include "core/fitting_name.h"
#include "core/logging.h"

namespace tindrel::acquisition::internal {

namespace fs = std::filesystem;

namespace {

// The default size of -1 cannot equal that of a real file.
struct FileState {
    std::int64_t size = -1;
    std::int64_t modified = 0;

    bool operator==(const FileState&) const = default;
};

std::optional<FileState> state_of(const fs::path& file) {
    std::error_code error;
    // symlink_status does not follow links, so a symbolic link counts as no file here, even when
    // its target is a regular one.
    if (!fs::is_regular_file(fs::symlink_status(file, error))) return std::nullopt;
    const auto size = fs::file_size(file, error);
    if (error) return std::nullopt;
    const auto modified = fs::last_write_time(file, error);
    if (error) return std::nullopt;
    return FileState{.size = static_cast<std::int64_t>(size),
                     .modified = static_cast<std::int64_t>(modified.time_since_epoch().count())};
}

// Records mirror the subfolders of the repository: the one for a/b.bin lies in folder a below the
// bookkeeping folder, under a name built from b.bin and .json.
fs::path record_path(const fs::path& folder, const std::string& repo_path) {
    const fs::path inside = repo_path_inside(folder / BOOKKEEPING_FOLDER, repo_path);
    return inside.parent_path() / core::fitting_file_name("", inside.filename().string(), ".json");
}

}  // namespace

std::optional<std::string> current_copy_version(const fs::path& folder, const std::string& repo_path) {
    const auto now = state_of(repo_path_inside(folder, repo_path));
    if (!now) return std::nullopt;
    std::ifstream in(record_path(folder, repo_path), std::ios::binary);
    if (!in) return std::nullopt;
    // With exceptions turned off, broken JSON gives a discarded value, which the is_object test
    // then turns away.
    const nlohmann::json record = nlohmann::json::parse(in, nullptr, false);
    if (!record.is_object()) return std::nullopt;
    // A missing or non-integer field reads as -1, so a record without a usable size never matches
    // the file.
    const auto number = [&](const char* key) -> std::int64_t {
        const auto field = record.find(key);
        return field != record.end() && field->is_number_integer() ? field->get<std::int64_t>() : -1;
    };
    const auto version = record.find("version");
    if (version == record.end() || !version->is_string() || version->get<std::string>().empty()) return std::nullopt;
    if (*now != FileState{.size = number("size"), .modified = number("modified")}) return std::nullopt;
    return version->get<std::string>();
}

void record_copy(const fs::path& folder, const std::string& repo_path, const std::string& version) {
    const fs::path record = record_path(folder, repo_path);
    const auto now = state_of(repo_path_inside(folder, repo_path));
    // Without a version or a regular file there is nothing to vouch for, so an earlier record is
    // removed rather than left to describe something else.
    if (version.empty() || !now) {
        std::error_code ignored;
        fs::remove(record, ignored);
        return;
    }
    const nlohmann::json content = {{"version", version}, {"size", now->size}, {"modified", now->modified}};
    try {
        core::write_file_atomically(record, content.dump(), 0644);
    } catch (const core::AtomicWriteError& error) {
        // Without the record the file is only fetched again next time; the download itself stands.
        core::log_quietly(spdlog::level::warn, std::string("hub download record not written: ") + error.what());
        std::error_code ignored;
        // An older record would still describe the former copy, so it is dropped too.
        fs::remove(record, ignored);
    }
}

}  // namespace tindrel::acquisition::internal
