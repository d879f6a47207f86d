#pragma once

// The hub cache that the hub's own tools fill, read without the network:
//   CACHE/models--OWNER--NAME/refs/REVISION       holds the commit id the revision stands for
//   CACHE/models--OWNER--NAME/snapshots/COMMIT/   the files of that commit (links into blobs/)

#include <filesystem>
#include <string>
#include <vector>

namespace tindrel::acquisition::internal {

// The snapshot folder of the revision (a commit id names its snapshot directly) when it holds a
// file for every pattern, or any file without patterns. Raises HubError saying what is missing.
std::filesystem::path find_cached_snapshot(const std::filesystem::path& cache, const std::string& repo_id,
                                           const std::vector<std::string>& patterns, const std::string& revision);

}  // namespace tindrel::acquisition::internal
