#pragma once

// Resumable download of one file in fixed-size byte ranges, several at a time, into a pre-sized
// partial file beside the destination (D.part), with the finished ranges recorded in a small state
// file (D.part.json). A later call for the same remote file resumes from that state, chunks that
// were cut off included (from their last byte written); the finished file is checked for size and
// SHA-256 before it takes the destination's name.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "acquisition/download_records.h"

namespace tindrel::acquisition {

struct RemoteFileInfo {
    std::int64_t total_size = 0;
    std::optional<std::string> etag;
    std::optional<std::string> sha256;
    // Last-Modified as the server sent it; what ties a resume to one version of a file that has no
    // entity tag.
    std::optional<std::string> last_modified;
};

// The size query is a head of a few hundred bytes: it is over within this, whatever the server or a
// proxy on the way does (a trickle above the read limit's one byte a second included).
inline constexpr std::chrono::milliseconds SIZE_QUERY_TIME_LIMIT{std::chrono::seconds(60)};

// Size and entity tag of the remote file, from a GET of its first byte ("Range: bytes=0-0").
// HTTP errors raise core::http::HttpStatusError, a query not over within `time_limit` (or moving
// under the chunks' floor) core::http::HttpError; no size raises "Сервер не сообщил размер файла
// модели.".
RemoteFileInfo remote_file_info(const std::string& url, const std::optional<std::string>& token,
                                std::string_view route = ROUTE_DIRECT,
                                std::chrono::milliseconds time_limit = SIZE_QUERY_TIME_LIMIT);

// Chunk geometry: the number of chunks (no overflow for any size), and chunk i's first and last
// byte and length.
std::int64_t chunk_count(std::int64_t total_size, std::int64_t chunk_size);
struct ChunkRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t length() const { return last >= first ? last - first + 1 : 0; }
};
ChunkRange chunk_range(std::int64_t index, std::int64_t total_size, std::int64_t chunk_size);

// (downloaded, total, speed or absent, eta or absent, retry count, resumed bytes); called from
// the calling thread and from chunk threads.
using RangeProgress = std::function<void(std::int64_t downloaded, std::int64_t total, std::optional<double> speed_bps,
                                         std::optional<double> eta_seconds, int retry_count,
                                         std::int64_t resumed_bytes)>;
// Called at most once, at the third failed pass; answers "proxy" or "direct".
using RouteReselector = std::function<std::string()>;

struct RangedDownloadOptions {
    std::optional<std::string> token;
    std::string route = std::string(ROUTE_DIRECT);
    std::string profile = std::string(DEFAULT_DOWNLOAD_PROFILE);
    std::optional<std::string> expected_sha256;
    std::optional<std::int64_t> expected_size_bytes;
    RangeProgress progress;
    CancelEvent cancel_event;
    std::int64_t chunk_size = DEFAULT_CHUNK_SIZE;
    RouteReselector route_reselector;
    // The back-off between failed passes; sleeps on the calling thread when empty.
    std::function<void(std::chrono::duration<double> pause)> sleep;
    // The longest wait for data of a chunk request: a chunk whose server sends nothing for this
    // long fails (and is tried again in the next pass).
    std::chrono::milliseconds chunk_read_timeout{std::chrono::seconds(60)};
    // A chunk request slower than this floor over a whole window has stalled and fails like any
    // other: a trickling server ends in the retry rules instead of holding the download for ever,
    // while a slow line (several KiB a second per connection) still finishes.
    std::int64_t chunk_floor_bytes_per_second = 1024;
    std::chrono::milliseconds chunk_stall_window{std::chrono::seconds(30)};
    // The longest the size query before the chunks may take.
    std::chrono::milliseconds size_query_time_limit = SIZE_QUERY_TIME_LIMIT;
    // A chunk request that fails after this many new bytes is continued at once from its last byte
    // (a link that drops every few MiB still finishes); one that brought fewer fails the chunk for
    // the pass. Above what the floor lets through in one window, so a trickle never counts as
    // progress.
    std::int64_t min_resume_bytes = 256 * 1024;
    // Bytes gathered from a chunk's body before each write (and cancel check); what arrived since
    // the last write is written too when a request breaks off.
    std::size_t piece_bytes = 1024 * 1024;
    // The free space of the destination's file system; statvfs when empty (tests give their own).
    std::function<std::int64_t(const std::filesystem::path& folder)> free_space;
};

// The destination's file system cannot hold what is left to fetch (checked before anything is
// written), or filled up while the download ran. The partial file and its state stay.
class DiskSpaceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RangedDownloadResult {
    bool resumed = false;                // bytes of an earlier attempt were kept
    std::optional<std::string> sha256;  // computed by the final check, when a digest was known
};

// Fetches `url` into `destination`. Raises DownloadCancelled, core::http errors of the size query,
// or std::runtime_error with the texts of the failure table (the partial file and its state stay
// for the next attempt except after a wrong digest).
RangedDownloadResult resumable_http_download(const std::string& url, const std::filesystem::path& destination,
                                             const RangedDownloadOptions& options = {});

// The partial-state file of a destination, as it is read and written.
struct PartialState {
    std::int64_t chunk_size = DEFAULT_CHUNK_SIZE;
    std::vector<std::int64_t> completed;  // ascending
    std::optional<std::string> etag;
    std::optional<std::string> sha256;
    std::int64_t total_size = 0;
    double updated_at = 0.0;
    int version = 1;
    // Bytes written from the start of each chunk that is not complete (the chunk index as text
    // in the file); files of older versions have none, and their completed chunks still count.
    std::map<std::int64_t, std::int64_t> partial_chunks;
    // The remote Last-Modified the bytes belong to.
    std::optional<std::string> last_modified;
};
// Siblings of the destination: its name plus the suffix, or, where that would pass the file
// system's limit of 255 bytes for a name, a shortened name that ends in a hash of the whole one.
std::filesystem::path sibling_path(const std::filesystem::path& destination, std::string_view suffix);
std::filesystem::path partial_file_path(const std::filesystem::path& destination);  // D.part
std::filesystem::path partial_state_path(const std::filesystem::path& destination);  // D.part.json
// Absent when the file is missing, unreadable, not JSON or not an object.
std::optional<PartialState> load_partial_state(const std::filesystem::path& destination);

}  // namespace tindrel::acquisition
