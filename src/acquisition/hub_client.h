#pragma once

// A small client of the model hub over the program's HTTP client: file downloads into a plain
// folder, repository listings, size queries, the account check, and read-only use of the hub's
// shared local cache. It has no chunked (Xet) transfer; files travel as plain HTTP bodies.
//
// Names the hub sends (listed paths) pass repo_path_inside() before they become paths, so a
// listing can never make the client write outside the folder it was given.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/environment.h"
#include "core/http/http_client.h"

namespace tindrel::acquisition {

// A failure of a hub operation, in words, with the repository and the (masked) URL where it helps.
class HubError : public std::runtime_error {
public:
    explicit HubError(const std::string& message, long http_status = 0)
        : std::runtime_error(message), http_status_(http_status) {}
    // The HTTP status that caused it, 0 when there was none.
    long http_status() const { return http_status_; }

private:
    long http_status_;
};

// A body the hub sent that is not the file the hub describes (cut short, too long, other bytes).
class HubIntegrityError : public HubError {
public:
    using HubError::HubError;
};

// The hub could not be reached, or a transfer broke off or timed out (no answer to judge).
class HubTransferError : public HubError {
public:
    using HubError::HubError;
};

// The local folder could not take a file (no space, no permission): nothing the hub can change.
class HubWriteError : public HubError {
public:
    using HubError::HubError;
};

// A listed name that may not become a path.
class UnsafeRepoPathError : public HubError {
public:
    using HubError::HubError;
};

// folder / path, for a repository path with "/" separators. Raises UnsafeRepoPathError ("unsafe file
// name in repository listing: ...") for an empty or absolute path, an empty, "." or ".." component,
// a backslash or NUL byte, or anything else whose result would not lie inside the folder.
std::filesystem::path repo_path_inside(const std::filesystem::path& folder, std::string_view repo_path);

// Shell-style wildcard match as the hub's pattern filters use it: "*" and "?" also match "/", no
// escapes, case-sensitive; a pattern ending in "/" matches everything below that folder.
bool repo_pattern_matches(std::string_view pattern, std::string_view repo_path);
// The paths that match any pattern, in their order; all of them when there are no patterns.
std::vector<std::string> filter_repo_paths(const std::vector<std::string>& paths,
                                           const std::vector<std::string>& patterns);

// One transfer the client runs reports its bytes to a counter the caller's factory made, once its
// answer has arrived (with the length the hub gave, when it gave one). A snapshot's transfers run on
// several threads at once: the factory and the counters must be thread-safe.
class TransferCounter {
public:
    virtual ~TransferCounter() = default;
    virtual void update(std::int64_t amount) = 0;
};
using TransferCounterFactory =
    std::function<std::unique_ptr<TransferCounter>(const std::string& repo_path, std::optional<std::int64_t> total)>;

struct HubFileInfo {
    std::string path{};
    std::optional<std::int64_t> size = std::nullopt;
    // Whether a download into the given folder would fetch it (false when the folder already holds
    // the same file).
    bool will_download = true;
};

struct HubClientOptions {
    // huggingface_endpoint() of the environment when empty.
    std::string endpoint{};
    // The caller's token (a blank one means none), else the stored one (stored_hub_token()).
    std::optional<std::string> token = std::nullopt;
    core::http::ProxyMode proxy = core::http::ProxyMode::environment;
    // Where the endpoint, token, proxy variables and time-outs are read; the process's when absent.
    const core::Environment* environment = nullptr;
};

// HF_TOKEN or HUGGINGFACE_HUB_TOKEN, else the token the hub's own command-line login saved
// ($HF_TOKEN_PATH, else $HF_HOME/token, else $XDG_CACHE_HOME/huggingface/token, else
// ~/.cache/huggingface/token), trimmed; absent when none.
std::optional<std::string> stored_hub_token(const core::Environment& environment = core::process_environment());

// The time-outs of the client's requests, in seconds: HF_HUB_DOWNLOAD_TIMEOUT for file transfers,
// HF_HUB_ETAG_TIMEOUT for size queries, listings and the account check; each
// DEFAULT_HUB_TIMEOUT_SECONDS when unset or not a positive number. The value is both the connect
// time-out and the longest wait for data. Every request also fails when it moves less than
// HUB_DOWNLOAD_FLOOR_BYTES_PER_SECOND over a whole HUB_DOWNLOAD_STALL_WINDOW (a trickle, a proxy that
// passes an answer on a few bytes at a time). A small answer (size query, listing page, account
// check) must moreover be over within HUB_SMALL_ANSWER_TIME_FACTOR times its time-out: it holds
// little, so one that drags on above the floor still hangs nobody for long.
inline constexpr double DEFAULT_HUB_TIMEOUT_SECONDS = 10;
inline constexpr std::int64_t HUB_DOWNLOAD_FLOOR_BYTES_PER_SECOND = 1024;
inline constexpr std::chrono::milliseconds HUB_DOWNLOAD_STALL_WINDOW{30000};
inline constexpr int HUB_SMALL_ANSWER_TIME_FACTOR = 6;
core::http::HttpTimeouts hub_download_timeouts(const core::Environment& environment = core::process_environment());
core::http::HttpTimeouts hub_metadata_timeouts(const core::Environment& environment = core::process_environment());

class HubClient {
public:
    explicit HubClient(HubClientOptions options = {});
    ~HubClient();
    HubClient(const HubClient&) = delete;
    HubClient& operator=(const HubClient&) = delete;

    const std::string& endpoint() const { return endpoint_; }
    // False in this build: no chunked (Xet) transfer exists, so callers use their own ranged route.
    static constexpr bool has_chunked_transfer() { return false; }

    // The file ends up at folder/path as a plain file (written beside it first, then renamed), and
    // its path is returned. A file the folder already holds from an earlier download of the same
    // remote version is kept without a transfer. A body that ends short of its stated length (or,
    // stating none, of the file's size), or does not match the SHA-256 its entity tag states, is
    // dropped with a HubIntegrityError; the old file stays.
    std::filesystem::path download_file(const std::string& repo_id, const std::string& repo_path,
                                        const std::filesystem::path& folder, const std::string& revision = "main",
                                        const TransferCounterFactory& progress = {}) const;

    // Every listed path matching a pattern (all when there are none) ends up below the folder,
    // `max_workers` files at a time; returns the folder. Each body must have the size and SHA-256 the
    // listing gives (HubIntegrityError). Raises HubError when nothing matches, and the first failure
    // of a file (the files fetched before it stay).
    std::filesystem::path snapshot_download(const std::string& repo_id, const std::vector<std::string>& patterns,
                                            const std::filesystem::path& folder, const std::string& revision = "main",
                                            int max_workers = 8, const TransferCounterFactory& progress = {}) const;

    // Without the network: the folder of the hub cache's snapshot of that revision, when it holds a
    // file for every pattern (or any file, without patterns). Raises HubError otherwise.
    std::filesystem::path cached_snapshot(const std::string& repo_id, const std::vector<std::string>& patterns,
                                          const std::string& revision = "main") const;

    // Dry runs of the two downloads: sizes, and whether each file would be fetched into `folder`
    // (every file would, without a folder).
    HubFileInfo file_info(const std::string& repo_id, const std::string& repo_path, const std::string& revision = "main",
                          const std::optional<std::filesystem::path>& folder = std::nullopt) const;
    std::vector<HubFileInfo> snapshot_info(const std::string& repo_id, const std::vector<std::string>& patterns,
                                           const std::string& revision = "main",
                                           const std::optional<std::filesystem::path>& folder = std::nullopt) const;

    // Every file path of the repository at the revision (the model tree API, all pages, recursive).
    std::vector<std::string> list_repo_files(const std::string& repo_id, const std::string& revision = "main") const;

    // The name of the account the token belongs to. Raises HubError without a token or when the hub
    // refuses it.
    std::string whoami() const;

private:
    std::string endpoint_;
    std::optional<std::string> token_;
    core::http::ProxyMode proxy_;
    const core::Environment* environment_;
    std::unique_ptr<core::http::HttpClient> http_;
};

// The hub cache folder the hub's own tools share: $HF_HUB_CACHE, else $HF_HOME/hub, else
// $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub (a leading "~" of a variable is the
// home folder).
std::filesystem::path hub_cache_folder(const core::Environment& environment = core::process_environment());

}  // namespace tindrel::acquisition
