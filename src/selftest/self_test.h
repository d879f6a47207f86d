#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/build_capabilities.h"

namespace tindrel::selftest {

// One named check of the self-test; `required` checks decide the overall result.
struct SelfTestCheck {
    std::string name;
    bool success = false;
    bool required = true;
    // The probe's result on success; on failure the error's type name, ": " and its message.
    std::string detail;

    // {"name", "success", "required", "detail"} in that order.
    nlohmann::ordered_json to_dict() const;
};

struct SelfTestReport {
    std::string version;
    bool frozen = false;
    bool success = false;  // every required check passed
    core::BuildCapabilities capabilities;
    std::vector<SelfTestCheck> checks;  // in run order
    // The shipped cloud configuration's public fields; only packaged builds carry one.
    std::optional<nlohmann::ordered_json> cloud_config;

    // {"version", "frozen", "success", "capabilities", "checks"[, "cloud_config"]} in that order.
    nlohmann::ordered_json to_dict() const;
};

// Runs every check in its fixed order; never throws (a failing check is reported, not raised).
SelfTestReport run_self_test();

// Runs one probe; anything it throws becomes a failed entry, so later checks still run.
SelfTestCheck run_check(const std::string& name, const std::function<std::string()>& probe, bool required = true);

}  // namespace tindrel::selftest
