/*
 * Reads the hub's address and token from an environment and sets the variables that steer its
 * client. The two lookups change nothing. The configuring call overwrites time-outs and tuning,
 * then clears the proxy variables or hands them to the proxy rewrite, so it has to run before the
 * client reads them.
 */
#include "acquisition/network_environment.h"

#include "acquisition/download_records.h"
#include "core/text.h"

namespace tindrel::acquisition {

namespace {

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::string huggingface_endpoint(const core::Environment& environment) {
    std::string chosen;
    for (const char* name : {"HF_ENDPOINT", "TINDREL_HF_ENDPOINT"}) {
        const auto value = environment.get(name);
        if (value && !value->empty()) {
            chosen = *value;
            break;
        }
    }
    // Blanks go first, since one after the last slash would hide it. A value of just "/" ends up
    // empty and gives the public hub.
    std::string endpoint = without_trailing_slashes(std::string(core::strip_blanks(chosen)));
    return endpoint.empty() ? std::string(PUBLIC_HUB_ENDPOINT) : endpoint;
}

std::optional<std::string> huggingface_token(const core::Environment& environment) {
    for (const char* name : {"HF_TOKEN", "HUGGINGFACE_HUB_TOKEN"}) {
        const auto value = environment.get(name);
        if (!value) continue;
        const std::string token(core::strip_blanks(*value));
        // Tested after trimming, so a blank HF_TOKEN falls through to the second name, unlike in
        // the endpoint lookup.
        if (!token.empty()) return token;
    }
    return std::nullopt;
}

std::map<std::string, std::pair<std::string, std::string>> normalize_proxy_environment(core::Environment& environment) {
    std::map<std::string, std::pair<std::string, std::string>> rewritten;
    for (const std::string_view name : PROXY_ENV_NAMES) {
        const auto value = environment.get(name);
        if (!value || value->empty()) continue;
        const std::string_view trimmed = core::strip_blanks(*value);
        if (core::ascii_lower(trimmed.substr(0, 8)) != "socks://") continue;
        const std::string updated = "socks5://" + std::string(trimmed.substr(trimmed.find("://") + 3));
        environment.set(name, updated);
        rewritten.emplace(std::string(name), std::make_pair(*value, updated));
    }
    return rewritten;
}

void configure_huggingface_environment(std::string_view route, std::string_view profile,
                                       core::Environment& environment) {
    environment.set(HUB_DOWNLOAD_TIMEOUT_ENV, "60");
    environment.set(HUB_ETAG_TIMEOUT_ENV, "20");
    if (profile == "maximum") {
        environment.set(XET_HIGH_PERFORMANCE_ENV, "1");
        environment.set(XET_CONCURRENT_RANGE_GETS_ENV, "32");
    } else {
        // Clears what an earlier "maximum" call may have left, because the settings outlast the
        // call.
        environment.unset(XET_HIGH_PERFORMANCE_ENV);
        environment.set(XET_CONCURRENT_RANGE_GETS_ENV, profile == "balanced" ? "16" : "8");
    }
    if (route == ROUTE_DIRECT) {
        for (const std::string_view name : PROXY_ENV_NAMES) environment.unset(name);
    } else {
        normalize_proxy_environment(environment);
    }
}

}  // namespace tindrel::acquisition
