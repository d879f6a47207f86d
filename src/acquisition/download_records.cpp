/*
 * Turns a caller's download request into a form the rest of the program can rely on, and derives
 * percent and speed figures from raw counters. Unknown or unusable settings are replaced by
 * defaults instead of being rejected. The functions touch no shared state, so they need no order
 * of calls.
 */
#include "acquisition/download_records.h"

#include <algorithm>
#include <filesystem>

#include "acquisition/network_environment.h"
#include "core/numbers.h"
#include "core/random_id.h"

namespace tindrel::acquisition {

namespace {

bool is_one_of(std::string_view value, const auto& choices) {
    return std::find(choices.begin(), choices.end(), value) != choices.end();
}

// Path text without redundant separators, "." components or a trailing separator.
std::string normalized_path_text(const std::string& text) {
    // An empty path becomes the current folder. The rest works on the text alone, without the
    // disk, so symbolic links stay unresolved: "models//a/./b/" ends as "models/a/b", and "/"
    // survives the trimming loop.
    if (text.empty()) return ".";
    std::string normal = std::filesystem::path(text).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal.empty() ? "." : normal;
}

}  // namespace

int PROFILE_CONCURRENCY(std::string_view profile) {
    if (profile == "balanced") return 4;
    if (profile == "stable") return 2;
    return 8;
}

ModelDownloadRequest ModelDownloadRequest::normalized() const {
    ModelDownloadRequest copy = *this;
    if (!is_one_of(copy.route_policy, DOWNLOAD_ROUTES)) copy.route_policy = std::string(ROUTE_AUTO);
    if (!is_one_of(copy.profile, DOWNLOAD_PROFILES)) copy.profile = std::string(DEFAULT_DOWNLOAD_PROFILE);
    if (copy.route_hint && *copy.route_hint != ROUTE_PROXY && *copy.route_hint != ROUTE_DIRECT)
        copy.route_hint.reset();
    if (copy.expected_size_bytes && *copy.expected_size_bytes <= 0) copy.expected_size_bytes.reset();
    // An id is generated only when none is given, so normalizing an already normalized copy keeps
    // its id.
    if (copy.job_id.empty()) copy.job_id = core::random_uuid_hex();
    copy.destination = normalized_path_text(copy.destination);
    if (copy.endpoint.empty()) copy.endpoint = huggingface_endpoint();
    while (!copy.endpoint.empty() && copy.endpoint.back() == '/') copy.endpoint.pop_back();
    if (copy.repo_candidates.empty()) copy.repo_candidates = {copy.repo_id};
    return copy;
}

std::optional<int> ModelDownloadProgress::percent() const {
    if (!downloaded_bytes || !total_bytes || *total_bytes == 0) return std::nullopt;
    // One byte of 8 is 12.5 percent and gives 12; more bytes than the total still give 100.
    const auto rounded = core::try_round_half_even(static_cast<double>(*downloaded_bytes) /
                                                   static_cast<double>(*total_bytes) * 100.0);
    if (!rounded) return std::nullopt;
    return static_cast<int>(std::clamp<long long>(*rounded, 0, 100));
}

double RouteProbeResult::speed_bps() const {
    // A failed probe counts as zero speed, and a zero duration never reaches the division.
    if (error || elapsed_seconds <= 0) return 0.0;
    return static_cast<double>(bytes_downloaded) / elapsed_seconds;
}

void check_cancelled(const CancelEvent& cancel_event) {
    if (cancel_event && cancel_event()) throw DownloadCancelled();
}

}  // namespace tindrel::acquisition
