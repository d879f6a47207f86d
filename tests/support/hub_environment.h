#pragma once

// The process environment as tests of hub downloads need it: no proxy variable unless a test sets
// one, and the hub settings put back afterwards. The download engine and model loading change them
// on purpose, so each test starts from and returns to a known state.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "acquisition/download_records.h"
#include "support/scoped_env.h"

namespace tindrel::testing {

class HubEnvironment {
public:
    HubEnvironment() {
        for (const std::string_view name : acquisition::PROXY_ENV_NAMES) keep(name, std::nullopt);
        for (const char* name : {"NO_PROXY", "no_proxy", "HF_ENDPOINT", "TINDREL_HF_ENDPOINT", "HF_TOKEN",
                                 "HUGGINGFACE_HUB_TOKEN", "HF_HUB_DOWNLOAD_TIMEOUT", "HF_HUB_ETAG_TIMEOUT",
                                 "HF_XET_HIGH_PERFORMANCE", "HF_XET_NUM_CONCURRENT_RANGE_GETS"}) {
            keep(name, std::nullopt);
        }
    }
    HubEnvironment(const HubEnvironment&) = delete;
    HubEnvironment& operator=(const HubEnvironment&) = delete;

    // Sets a variable for the rest of the test (the original comes back at its end).
    void set(std::string_view name, const std::optional<std::string>& value) { keep(name, value); }

private:
    void keep(std::string_view name, const std::optional<std::string>& value) {
        const std::string key(name);
        if (const auto found = saved_.find(key); found != saved_.end()) {
            found->second.set(value);
        } else {
            saved_.emplace(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(key, value));
        }
    }
    std::map<std::string, ScopedEnv> saved_;
};

}  // namespace tindrel::testing
