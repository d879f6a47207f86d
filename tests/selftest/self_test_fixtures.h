#pragma once

// What the self-test's tests share: a resource root laid out as a packaged build's, the inputs
// of a run over it, and a look at the report.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/environment.h"
#include "credentials/memory_credential_store.h"
#include "selftest/self_test.h"
#include "support/temp_dir.h"

namespace tindrel::selftest::testing {

// A valid 32-pixel PNG at `path`.
std::filesystem::path write_icon(const std::filesystem::path& path);

// The check of that name; throws when the report has none.
SelfTestCheck check_named(const SelfTestReport& report, const std::string& name);

// The shipped cloud configuration of a production deployment, as the tests ship it.
inline constexpr const char* SHIPPED_API = "https://api.tindrel.example";
inline constexpr const char* SHIPPED_ISSUER = "https://id.tindrel.example/realms/tindrel";
nlohmann::ordered_json shipped_cloud_config();

// A resource root with the icon, a build description and, as asked, a shipped cloud
// configuration and a shipped Parakeet runtime for this platform's target; a data folder beside.
class ResourceRoot {
public:
    ResourceRoot();

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& data() const { return data_; }
    // Writes "build-capabilities.json" as a packaged build of this platform would.
    void describe(const std::string& accelerator, bool bundled_parakeet = false) const;
    void ship_cloud_config(const std::string& text) const;
    // The fake runtime of tests/support with a manifest of this release's pins.
    std::filesystem::path ship_parakeet_runtime() const;

    // Inputs of a run over this root: this program as the worker, this machine's tools, an
    // environment of the test's own and an in-memory credential store.
    SelfTestInputs inputs(bool frozen);

    core::MapEnvironment environment;
    credentials::InMemoryCredentialStore store;

private:
    tindrel::testing::TempDir dir_;
    std::filesystem::path root_;
    std::filesystem::path data_;
};

}  // namespace tindrel::selftest::testing
