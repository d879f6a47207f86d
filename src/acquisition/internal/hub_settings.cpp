#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>

#include "acquisition/hub_client.h"
#include "acquisition/network_environment.h"
#include "core/paths.h"
#include "core/text.h"

namespace tindrel::acquisition {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_TOKEN_FILE_BYTES = 64 * 1024;

// A variable's trimmed value; absent when unset or blank.
std::optional<std::string> setting(const core::Environment& environment, std::string_view name) {
    const auto value = environment.get(name);
    if (!value) return std::nullopt;
    std::string trimmed(core::strip_blanks(*value));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

fs::path home_folder(const core::Environment& environment) {
    if (const auto home = setting(environment, "HOME"); home && fs::path(*home).is_absolute()) return *home;
    return core::home_dir();
}

// A folder named by a variable, with a leading "~" read as the home folder.
fs::path folder_setting(const core::Environment& environment, const std::string& value) {
    if (value == "~") return home_folder(environment);
    if (value.starts_with("~/")) return home_folder(environment) / value.substr(2);
    return value;
}

std::optional<fs::path> path_setting(const core::Environment& environment, std::string_view name) {
    const auto value = setting(environment, name);
    if (!value) return std::nullopt;
    return folder_setting(environment, *value);
}

// Where the hub's tools keep their token and cache.
fs::path hub_home(const core::Environment& environment) {
    if (auto folder = path_setting(environment, "HF_HOME")) return *folder;
    if (auto cache = path_setting(environment, "XDG_CACHE_HOME")) return *cache / "huggingface";
    return home_folder(environment) / ".cache" / "huggingface";
}

std::chrono::milliseconds timeout_setting(const core::Environment& environment, std::string_view name) {
    double seconds = DEFAULT_HUB_TIMEOUT_SECONDS;
    if (const auto value = setting(environment, name)) {
        double parsed = 0;
        const char* end = value->data() + value->size();
        const auto [stop, error] = std::from_chars(value->data(), end, parsed);
        // At least a millisecond, and no more than a day, so the conversion below always fits.
        if (error == std::errc() && stop == end && std::isfinite(parsed) && parsed > 0) {
            seconds = std::min(std::max(parsed, 0.001), 86400.0);
        }
    }
    return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

core::http::HttpTimeouts timeouts_of(const core::Environment& environment, std::string_view name) {
    const auto limit = timeout_setting(environment, name);
    return core::http::HttpTimeouts{.connect = limit, .read = limit};
}

}  // namespace

std::optional<std::string> stored_hub_token(const core::Environment& environment) {
    if (auto token = huggingface_token(environment)) return token;
    const fs::path file = path_setting(environment, "HF_TOKEN_PATH").value_or(hub_home(environment) / "token");
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // A token is short; a path that names something else (a device, a huge file) is read no further.
    std::string text(MAX_TOKEN_FILE_BYTES, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::string token(core::strip_blanks(text));
    if (token.empty()) return std::nullopt;
    return token;
}

fs::path hub_cache_folder(const core::Environment& environment) {
    if (auto folder = path_setting(environment, "HF_HUB_CACHE")) return *folder;
    return hub_home(environment) / "hub";
}

core::http::HttpTimeouts hub_download_timeouts(const core::Environment& environment) {
    // A body that trickles fails like one that stops: a slow line still moves far more than this.
    core::http::HttpTimeouts timeouts = timeouts_of(environment, HUB_DOWNLOAD_TIMEOUT_ENV);
    timeouts.floor_bytes_per_second = HUB_DOWNLOAD_FLOOR_BYTES_PER_SECOND;
    timeouts.stall_window = HUB_DOWNLOAD_STALL_WINDOW;
    return timeouts;
}

core::http::HttpTimeouts hub_metadata_timeouts(const core::Environment& environment) {
    core::http::HttpTimeouts timeouts = timeouts_of(environment, HUB_ETAG_TIMEOUT_ENV);
    timeouts.floor_bytes_per_second = HUB_DOWNLOAD_FLOOR_BYTES_PER_SECOND;
    timeouts.stall_window = HUB_DOWNLOAD_STALL_WINDOW;
    timeouts.total = timeouts.read * HUB_SMALL_ANSWER_TIME_FACTOR;
    return timeouts;
}

}  // namespace tindrel::acquisition
