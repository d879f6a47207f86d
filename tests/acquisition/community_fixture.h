#pragma once

// What the diarization installer tests share: the loopback fake hub serving a small gated model
// snapshot at the pinned revision, a folder of locally built wheels, pins that name exactly these
// (so every size, digest and version check runs for real), the stand-in worker script for the
// offline check, and a look at what lies beside the install root.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acquisition/community_install.h"
#include "support/error_text.h"
#include "support/fake_hub.h"
#include "support/hub_environment.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tindrel::acquisition::community_testing {

namespace fs = std::filesystem;

inline constexpr const char* HUB_TOKEN = "hf_communitytesttoken0123";
inline constexpr const char* PROBE_PACKAGE = "tindrel-probe";

// The stand-in worker script of tests/data.
fs::path fake_worker_script();

struct BuiltWheel {
    fs::path path;
    std::string sha256;
};
// A pure-Python wheel of `name` at `version` written into `folder` by tests/data/community_make_wheel.py.
BuiltWheel build_wheel(const fs::path& folder, const std::string& name, const std::string& version);

class CommunityInstallTest : public ::testing::Test {
public:
    CommunityInstallTest();

    // Options that install from the fake hub and the wheel folder, with the test's pins.
    CommunityInstallOptions options();
    nlohmann::ordered_json verify() const { return verify_community_install(root_, pins_); }
    // Serves the snapshot: "config.yaml" (with `config` as its text), the four model files and a
    // bookkeeping file below ".cache".
    void serve_model(const std::string& config = "startup: ready\n");
    // The names beside the install root other than the root's own, sorted.
    std::vector<std::string> siblings() const;
    // How many requests reached the fake hub.
    std::size_t hub_requests() const { return hub_.requests().size(); }
    std::vector<std::string> console_lines();

    tindrel::testing::TestLog log_;
    tindrel::testing::HubEnvironment environment_;
    tindrel::testing::FakeHub hub_;
    tindrel::testing::TempDir work_;
    fs::path root_;
    fs::path wheels_;
    BuiltWheel wheel_;
    CommunityPins pins_;
    std::mutex console_mutex_;
    std::vector<std::string> console_;
};

// The reasons of a report, joined by "; ".
std::string reasons_of(const nlohmann::ordered_json& report);

using tindrel::testing::error_text;

}  // namespace tindrel::acquisition::community_testing
