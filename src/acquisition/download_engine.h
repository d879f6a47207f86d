#pragma once

// The download engine: fetches one model (a file, or a set of files of one repository) from the
// hub into a destination folder, in the calling thread. It answers from disk when it can, chooses a
// network route (the environment's proxy or direct), finds the file by regular expression when the
// request names none, and downloads over resumable ranged HTTP. The hub client has no chunked
// transfer here, so the ranged route carries every download.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/download_records.h"

namespace tindrel::acquisition {

// The one entry. Raises DownloadCancelled, or std::runtime_error with the engine's texts.
ModelDownloadResult download_model_request(const ModelDownloadRequest& request, const ProgressCallback& progress = {},
                                           const CancelEvent& cancel_event = {}, bool force_http = false);

// True when the folder exists and the names of the files anywhere below it include every one of
// the names (how a model folder counts as complete).
bool holds_required_files(const std::filesystem::path& destination, const std::vector<std::string>& required_files);

// The probe function: (route, url, token) -> result.
using RouteProbe = std::function<RouteProbeResult(const std::string& route, const std::string& url,
                                                  const std::optional<std::string>& token)>;
struct RouteSelection {
    std::string route;
    std::vector<RouteProbeResult> probes;  // in the order proxy, direct; empty when none ran
};
// "proxy"/"direct" policies take that route; without a proxy configured in the process
// environment the route is "direct"; otherwise both routes are probed at once and "direct" wins
// only at 1.1 times the proxy's speed. Raises when both probes fail.
RouteSelection select_network_route(const std::string& url, const std::string& policy = std::string(ROUTE_AUTO),
                                    const std::optional<std::string>& token = std::nullopt,
                                    const RouteProbe& probe = {});
// True when one of PROXY_ENV_NAMES holds more than blanks in the process environment.
bool network_proxy_configured();
// One real probe: up to ROUTE_PROBE_BYTES of the URL over that route, for at most `time_limit`.
// A probe whose time runs out is measured by the body bytes that arrived by then, and fails when
// none did.
inline constexpr std::chrono::milliseconds ROUTE_PROBE_TIME_LIMIT{std::chrono::seconds(15)};
RouteProbeResult probe_network_route(const std::string& route, const std::string& url,
                                     const std::optional<std::string>& token,
                                     std::chrono::milliseconds time_limit = ROUTE_PROBE_TIME_LIMIT);
// "Маршрут: {route}", with " · " and one entry per probe when probes ran.
std::string route_detail_text(const std::string& route, const std::vector<RouteProbeResult>& probes);

// endpoint/REPO/resolve/REVISION/PATH with the parts percent-encoded.
std::string huggingface_resolve_url(const ModelDownloadRequest& request, const std::string& filename);

struct IntegrityVerdict {
    bool ok = false;
    std::optional<std::string> sha256{};  // computed when a digest was expected
    std::optional<std::string> reason{};  // why it failed
};
IntegrityVerdict check_model_file_integrity(const std::filesystem::path& path,
                                            std::optional<std::int64_t> expected_size_bytes = std::nullopt,
                                            const std::optional<std::string>& expected_sha256 = std::nullopt);
bool model_file_matches_integrity(const std::filesystem::path& path,
                                  std::optional<std::int64_t> expected_size_bytes = std::nullopt,
                                  const std::optional<std::string>& expected_sha256 = std::nullopt);

// The best of the paths that one of the expressions finds anywhere in: split-file parts last,
// then "q4_k_m" names first, then by lower-cased base name; the listing's order among equals.
// Absent when none matches.
std::optional<std::string> preferred_model_file(const std::vector<std::string>& paths,
                                                const std::vector<std::string>& filename_regexes);

}  // namespace tindrel::acquisition
