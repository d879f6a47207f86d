#pragma once

// The repository listing: every file of a revision, through all pages of the tree API.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/internal/hub_connection.h"

namespace tindrel::acquisition::internal {

struct ListedFile {
    std::string path;
    std::optional<std::int64_t> size = std::nullopt;
    // The SHA-256 the listing gives for a large (LFS) file, lower case.
    std::optional<std::string> sha256 = std::nullopt;
};

// Raises UnsafeRepoPathError for a listed path that may not become a path, HubError otherwise.
std::vector<ListedFile> list_files(const HubConnection& connection, const std::string& repo_id,
                                   const std::string& revision);

}  // namespace tindrel::acquisition::internal
