#pragma once

// The files the hub cache holds for a repository over every cached revision, read without the
// network (internal/hub_cache.h finds the snapshot of one revision):
//   CACHE/models--OWNER--NAME/snapshots/COMMIT/PATH   (links into blobs/)

#include <filesystem>
#include <string>
#include <vector>

namespace tindrel::acquisition {

struct CachedHubFile {
    std::string revision;   // the snapshot's folder name (a commit id)
    std::string repo_path;  // "/"-separated path inside the snapshot
    std::filesystem::path path;
};

// Every regular file (links followed) below every snapshot of the repository, snapshots and paths
// in name order. Links whose target is gone, unreadable folders and a repository id that is not a
// plain "OWNER/NAME" path give nothing; never raises.
std::vector<CachedHubFile> cached_repo_files(const std::filesystem::path& cache, const std::string& repo_id);

}  // namespace tindrel::acquisition
