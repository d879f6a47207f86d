#pragma once

// One file of a repository: its size and version without its body, and its download into a folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "acquisition/hub_client.h"
#include "acquisition/internal/hub_connection.h"
#include "acquisition/internal/hub_listing.h"

namespace tindrel::acquisition::internal {

struct RemoteFile {
    std::optional<std::int64_t> size = std::nullopt;
    // The entity tag the hub gives the file's content (empty when it gives none).
    std::string version;
};

struct FileAddress {
    std::string repo_id;
    std::string repo_path;
    std::string revision;

    std::string url(const HubConnection& connection) const;
    HubSubject subject() const;
};

// The size and version of the file, from a one-byte range request whose body is not read.
RemoteFile query_file(const HubConnection& connection, const FileAddress& file);

// Puts the file at folder/repo_path: kept when the folder holds that version already, else the
// body is written beside it, flushed and renamed over it. The body must have the size (and the
// SHA-256, where given) that the listing gives for the file, else the length its answer stated,
// else the size a size query finds; HubIntegrityError otherwise, and nothing is kept.
std::filesystem::path fetch_file(const HubConnection& connection, const FileAddress& file,
                                 const std::filesystem::path& folder, const TransferCounterFactory& progress,
                                 const std::optional<ListedFile>& listed = std::nullopt);

}  // namespace tindrel::acquisition::internal
