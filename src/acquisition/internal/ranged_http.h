#pragma once

// The requests of a ranged download: the probe of the remote file's size and entity tag, and the
// transfer of one chunk into the partial file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "acquisition/internal/ranged_progress.h"
#include "acquisition/ranged_download.h"
#include "core/http/http_client.h"

namespace tindrel::acquisition::internal {

// A pass is being torn down; the chunks still running leave with this.
class PassStopped : public std::runtime_error {
public:
    PassStopped() : std::runtime_error("the pass was stopped") {}
};

// A chunk failed for this pass; `brought` is how many new bytes its requests kept before that.
class ChunkFailed : public std::runtime_error {
public:
    ChunkFailed(const std::string& reason, std::int64_t brought) : std::runtime_error(reason), brought_(brought) {}
    std::int64_t brought() const { return brought_; }

private:
    std::int64_t brought_;
};

// "proxy" goes through the environment's proxy; every other route ignores it.
core::http::ProxyMode proxy_mode_for(std::string_view route);

// X-Linked-Etag, else ETag, with surrounding double quotes removed; absent when empty.
std::optional<std::string> entity_tag_of(const core::http::HttpResponse& response);

// What every chunk of one pass shares.
struct ChunkSource {
    const core::http::HttpClient& client;
    std::string url;
    std::optional<std::string> token;
    core::http::ProxyMode proxy = core::http::ProxyMode::direct;
    core::http::HttpTimeouts timeouts;
    RemoteFileInfo remote;
    std::int64_t chunk_size = 0;
    std::string file_name;  // the destination's, for messages
    CancelEvent cancel_event;
    std::filesystem::path part_path;
    std::mutex& file_lock;
    RangeTracker& tracker;
    std::int64_t min_resume_bytes = 0;
    std::size_t piece_bytes = 1024 * 1024;
};

// Fetches the rest of chunk `index` into the partial file, piece by piece, from its last byte on
// disk; a request that breaks after `min_resume_bytes` new bytes is followed at once by one for
// what is left. Returns the new bytes. Raises DownloadCancelled when the cancel event is found set,
// PassStopped once `stop` is set, NoSpaceLeft when the disk is full, and ChunkFailed for any other
// failure; the bytes received are kept (on disk and in the tracker), never bytes outside the range.
std::int64_t download_chunk(const ChunkSource& source, std::int64_t index, const std::atomic<bool>& stop);

}  // namespace tindrel::acquisition::internal
