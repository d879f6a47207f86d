/*
 * Lists what a local hub cache holds for one repository by walking its folders, without any
 * request. The repository id is checked first, then turned into the cache's folder name, and each
 * snapshot below it is searched recursively. Filesystem errors go into error codes, so a missing
 * or unreadable folder shortens the list instead of raising.
 */
#include "acquisition/hub_cache_files.h"

#include <algorithm>
#include <system_error>

#include "acquisition/internal/hub_names.h"

namespace tindrel::acquisition {

namespace fs = std::filesystem;

namespace {

// "models--OWNER--NAME" for "OWNER/NAME" (every "/" of the id a "--").
std::string repo_folder_name(const std::string& repo_id) {
    std::string name = "models";
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = repo_id.find('/', start);
        // For "a/b" the first pass appends "--a" and the second finds no slash, so substr takes
        // the rest and gives "models--a--b".
        name += "--" + repo_id.substr(start, slash - start);
        if (slash == std::string::npos) return name;
        start = slash + 1;
    }
}

std::vector<fs::path> sorted_entries(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    // An error while opening or advancing ends the loop, so a missing folder yields an empty list.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace

std::vector<CachedHubFile> cached_repo_files(const fs::path& cache, const std::string& repo_id) {
    std::vector<CachedHubFile> files;
    // This must come before the id is made part of a path below the cache.
    if (!internal::is_safe_repo_path(repo_id)) return files;
    const fs::path snapshots = cache / repo_folder_name(repo_id) / "snapshots";
    for (const fs::path& snapshot : sorted_entries(snapshots)) {
        std::error_code error;
        if (!fs::is_directory(snapshot, error)) continue;
        std::vector<CachedHubFile> found;
        for (fs::recursive_directory_iterator it(snapshot, error), end; !error && it != end;
             it.increment(error)) {
            std::error_code ignored;
            // A separate error code keeps a dangling link from ending the walk, since the loop
            // stops as soon as its own code is set.
            if (!fs::is_regular_file(it->path(), ignored)) continue;
            found.push_back({.revision = snapshot.filename().string(),
                             .repo_path = it->path().lexically_relative(snapshot).generic_string(),
                             .path = it->path()});
        }
        // Sorting inside each snapshot keeps files of one revision together, in the snapshot order
        // set above.
        std::sort(found.begin(), found.end(),
                  [](const CachedHubFile& a, const CachedHubFile& b) { return a.repo_path < b.repo_path; });
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

}  // namespace tindrel::acquisition
