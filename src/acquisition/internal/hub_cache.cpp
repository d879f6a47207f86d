/*
 * Finds a model snapshot in the local hub cache without any network access. find_cached_snapshot
 * turns the repository id into a folder name, has cached_commit resolve the revision to a commit,
 * and lists that commit's files to compare them with the wanted patterns. Each step depends on the
 * one before, and a failure raises a HubError that says which step found nothing. The cache is
 * only read, never changed.
 */
#include "acquisition/internal/hub_cache.h"

#include <fstream>
#include <system_error>

#include "acquisition/hub_client.h"
#include "acquisition/internal/hub_names.h"
#include "core/text.h"

namespace tindrel::acquisition::internal {

namespace fs = std::filesystem;

namespace {

// Only the full 40-digit lower-case form counts; a shortened or upper-case id is not recognised.
bool is_commit_id(std::string_view text) {
    return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The commit the revision stands for: its ref file's content, else the revision when it is a
// commit id itself.
std::optional<std::string> cached_commit(const fs::path& repo_folder, const std::string& revision) {
    // The revision becomes part of a file path, so it is checked first. One that fails the check
    // can still pass as a commit id below.
    if (is_safe_repo_path(revision)) {
        std::ifstream in(repo_folder / "refs" / revision, std::ios::binary);
        std::string line;
        if (in && std::getline(in, line)) {
            const std::string commit(core::strip_blanks(line));
            // A ref names one folder of snapshots/, nothing else.
            if (is_safe_repo_path(commit) && commit.find('/') == std::string::npos) return commit;
            // A ref that exists but holds an unusable name ends the search; the revision is not
            // tried as a commit id after that. An empty ref file yields no line and does fall
            // through.
            return std::nullopt;
        }
    }
    if (is_commit_id(revision)) return revision;
    return std::nullopt;
}

// The "/"-separated paths of the files below the folder (links followed to files that exist).
std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> files;
    std::error_code error;
    // The error_code forms keep the walk from throwing: a folder that cannot be opened gives an
    // empty list, and an error on the way ends the walk with the files found so far.
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        // This test follows links, so a link whose target is gone is left out and its file counts
        // as missing from the snapshot.
        if (fs::is_regular_file(it->path(), ignored)) {
            files.push_back(it->path().lexically_relative(folder).generic_string());
        }
    }
    return files;
}

}  // namespace

fs::path find_cached_snapshot(const fs::path& cache, const std::string& repo_id,
                              const std::vector<std::string>& patterns, const std::string& revision) {
    const std::string what = repo_id + " at " + revision;
    std::string folder_name = "models";
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = repo_id.find('/', start);
        // For owner/model the loop appends "--owner" and then "--model", giving
        // models--owner--model. On the last part slash is npos, and the oversized length simply
        // makes substr take the rest.
        folder_name += "--" + repo_id.substr(start, slash - start);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    const fs::path repo_folder = cache / folder_name;
    const auto commit = cached_commit(repo_folder, revision);
    if (!commit) {
        throw HubError("the hub cache holds no snapshot of " + what + " (no ref in " + repo_folder.string() + ")");
    }
    const fs::path snapshot = repo_folder / "snapshots" / *commit;
    std::error_code error;
    if (!fs::is_directory(snapshot, error)) {
        throw HubError("the hub cache holds no snapshot of " + what + " (" + snapshot.string() + " is missing)");
    }
    const std::vector<std::string> files = files_below(snapshot);
    if (patterns.empty()) {
        // Without patterns there is no way to tell a partial snapshot from a full one; one file is
        // enough.
        if (files.empty()) throw HubError("the cached snapshot of " + what + " is empty: " + snapshot.string());
        return snapshot;
    }
    std::string missing;
    for (const auto& pattern : patterns) {
        // Patterns are tried one at a time, so that a single error can name every one that matched
        // nothing.
        if (filter_repo_paths(files, {pattern}).empty()) missing += (missing.empty() ? "" : ", ") + quoted_name(pattern);
    }
    if (!missing.empty()) {
        throw HubError("the cached snapshot of " + what + " is incomplete: no file matches " + missing + " in " +
                       snapshot.string());
    }
    return snapshot;
}

}  // namespace tindrel::acquisition::internal
