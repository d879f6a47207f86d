#pragma once

// The process environment as the hub client reads it: the hub's address and token, the proxy
// variables, and the client's time-outs and transfer tuning.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/environment.h"

namespace tindrel::acquisition {

inline constexpr std::string_view PUBLIC_HUB_ENDPOINT = "https://huggingface.co";

// Variables the hub client reads for its time-outs (seconds) and its chunked-transfer tuning.
inline constexpr std::string_view HUB_DOWNLOAD_TIMEOUT_ENV = "HF_HUB_DOWNLOAD_TIMEOUT";
inline constexpr std::string_view HUB_ETAG_TIMEOUT_ENV = "HF_HUB_ETAG_TIMEOUT";
inline constexpr std::string_view XET_HIGH_PERFORMANCE_ENV = "HF_XET_HIGH_PERFORMANCE";
inline constexpr std::string_view XET_CONCURRENT_RANGE_GETS_ENV = "HF_XET_NUM_CONCURRENT_RANGE_GETS";

// The first non-empty of HF_ENDPOINT and TINDREL_HF_ENDPOINT (the raw values decide which, so one
// holding only blanks wins and gives the public hub), trimmed, trailing "/" removed; the public hub
// when that is empty.
std::string huggingface_endpoint(const core::Environment& environment = core::process_environment());

// HF_TOKEN, else HUGGINGFACE_HUB_TOKEN, each trimmed: the first non-empty value, else absent.
std::optional<std::string> huggingface_token(const core::Environment& environment = core::process_environment());

// For each of PROXY_ENV_NAMES that holds a value: when the trimmed value begins with "socks://" in
// any case, it becomes "socks5://" followed by everything after the first "://". Returns every
// rewritten variable with its (old, new) values; other values stay exactly as they were.
std::map<std::string, std::pair<std::string, std::string>> normalize_proxy_environment(
    core::Environment& environment = core::process_environment());

// Prepares the environment for the hub client: download time-out 60 s, metadata time-out 20 s;
// "maximum" switches the high-performance transfer on with 32 range requests, "balanced" off with
// 16, any other profile off with 8. Route "direct" removes the six proxy variables; any other route
// normalises them. The changes stay in force afterwards.
void configure_huggingface_environment(std::string_view route, std::string_view profile,
                                       core::Environment& environment = core::process_environment());

}  // namespace tindrel::acquisition
