#pragma once

// The vocabulary every model download shares: what to fetch, how it is going, how it ended, and
// the constants that tune it.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace tindrel::acquisition {

// Route policies of a request, and the routes a download takes.
inline constexpr std::string_view ROUTE_AUTO = "auto";
inline constexpr std::string_view ROUTE_PROXY = "proxy";
inline constexpr std::string_view ROUTE_DIRECT = "direct";
inline constexpr std::array<std::string_view, 3> DOWNLOAD_ROUTES{ROUTE_AUTO, ROUTE_PROXY, ROUTE_DIRECT};

inline constexpr std::array<std::string_view, 3> DOWNLOAD_PROFILES{"maximum", "balanced", "stable"};
inline constexpr std::string_view DEFAULT_DOWNLOAD_PROFILE = "maximum";

inline constexpr std::string_view ENGINE_XET = "xet";
inline constexpr std::string_view ENGINE_HTTP = "http";
inline constexpr std::string_view ENGINE_CACHE = "cache";

inline constexpr std::array<std::string_view, 6> PROXY_ENV_NAMES{"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                                                 "http_proxy", "https_proxy", "all_proxy"};

// Parallel files of a hub transfer, and the starting number of parallel chunks of a ranged
// download, by profile; 8 for a profile that is not listed.
int PROFILE_CONCURRENCY(std::string_view profile);

inline constexpr std::int64_t DEFAULT_CHUNK_SIZE = 16 * 1024 * 1024;
inline constexpr std::int64_t ROUTE_PROBE_BYTES = 2 * 1024 * 1024;
inline constexpr double ROUTE_CACHE_SECONDS = 1800;
inline constexpr double XET_STALL_SECONDS = 120;
inline constexpr int MAX_DOWNLOAD_ATTEMPTS = 5;

struct ModelDownloadRequest {
    std::string job_id;
    std::string model_kind;
    std::string repo_id;
    std::string destination;
    std::vector<std::string> filenames;
    std::vector<std::string> allow_patterns;
    std::vector<std::string> required_files;
    std::string revision = "main";
    std::string route_policy = std::string(ROUTE_AUTO);
    std::string profile = std::string(DEFAULT_DOWNLOAD_PROFILE);
    std::optional<std::string> token;
    // The hub endpoint of the process (huggingface_endpoint()) when left empty.
    std::string endpoint;
    std::optional<std::string> expected_sha256;
    std::optional<std::int64_t> expected_size_bytes;
    std::optional<std::string> probe_filename;
    std::vector<std::string> repo_candidates;
    std::vector<std::string> filename_regexes;
    std::optional<std::string> route_hint;

    // Exactly one file and no patterns.
    bool single_file() const { return filenames.size() == 1 && allow_patterns.empty(); }
    // A copy with every field in its canonical form; the engine and the service work on it.
    ModelDownloadRequest normalized() const;
};

struct ModelDownloadProgress {
    std::string job_id;
    std::string model_kind;
    std::string stage;  // "cached", "checking", "downloading", "fallback", "downloaded", "waiting"
    std::optional<std::int64_t> downloaded_bytes;
    std::optional<std::int64_t> total_bytes;
    std::optional<double> speed_bps;
    std::optional<double> eta_seconds;
    std::optional<std::string> route;
    std::optional<std::string> engine;
    int retry_count = 0;
    std::int64_t resumed_bytes = 0;
    std::optional<std::string> detail;
    double updated_at = 0.0;

    // round(downloaded / total * 100), halves to even, clamped to 0..100; absent without
    // downloaded bytes or with a missing or zero total.
    std::optional<int> percent() const;
};

struct ModelDownloadResult {
    std::string job_id;
    std::string path;
    std::string route;   // "proxy", "direct" or "cache"
    std::string engine;  // "xet", "http" or "cache"
    bool resumed = false;
    std::optional<std::string> sha256;
};

struct RouteProbeResult {
    std::string route;
    std::int64_t bytes_downloaded = 0;
    double elapsed_seconds = 0.0;
    std::optional<std::string> error;

    double speed_bps() const;
};

// Ends a cancelled download or installation. One of the program's cancellations, so every area
// tells it from a failure.
class DownloadCancelled : public core::CancelledError {
public:
    explicit DownloadCancelled(const std::string& message = "Загрузка модели остановлена; прогресс сохранён.")
        : core::CancelledError(message) {}
};

// Called with every progress record, on the engine's threads (route probes, chunk threads and the
// caller's): it must be thread-safe, and should only queue the record.
using ProgressCallback = std::function<void(const ModelDownloadProgress&)>;
// Asked between steps whether the caller wants the download stopped; empty means never.
using CancelEvent = std::function<bool()>;

// Raises DownloadCancelled when the event is set.
void check_cancelled(const CancelEvent& cancel_event);

}  // namespace tindrel::acquisition
