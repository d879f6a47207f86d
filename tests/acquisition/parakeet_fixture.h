#pragma once

// What the Parakeet installer tests share: a data folder of their own, the loopback fake hub
// serving a small model file under the pinned name, a prebuilt runtime prefix, pins that name
// exactly these (so every size and digest check runs for real), a fake source checkout made into
// git repositories, and a look at what lies beside the install root.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acquisition/parakeet_install.h"
#include "support/error_text.h"
#include "support/fake_hub.h"
#include "support/hub_environment.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tindrel::acquisition::parakeet_testing {

namespace fs = std::filesystem;

inline constexpr std::int64_t MODEL_SIZE = 192 * 1024;

// The bytes of the test model file.
std::string model_content();

// The release's pins with the model pinned to model_content() and the prebuilt files of
// linux-x64-cpu pinned to those in `prefix` (their sizes and digests as they are now).
ParakeetPins pins_for_prefix(const fs::path& prefix);

// Runs git with a fixed identity; its trimmed output. Fails the test's assertion by throwing.
std::string git(const fs::path& repository, const std::vector<std::string>& args);

// The sources of tests/data/nemo_speech_source as a git repository whose "ggml" is a submodule
// made from tests/data/nemo_speech_ggml. Building it needs git to fetch submodules from plain
// folders, which the object allows for its lifetime.
class FakeSourceCheckout {
public:
    FakeSourceCheckout();

    const fs::path& path() const { return source_; }
    std::string revision() const;
    std::string ggml_revision() const;
    // Writes the file into the checkout and commits it; answers the new revision.
    std::string commit_change(const std::string& relative, const std::string& text) const;

private:
    tindrel::testing::TempDir dir_;
    fs::path source_;
    tindrel::testing::ScopedEnv config_count_{"GIT_CONFIG_COUNT", "1"};
    tindrel::testing::ScopedEnv config_key_{"GIT_CONFIG_KEY_0", "protocol.file.allow"};
    tindrel::testing::ScopedEnv config_value_{"GIT_CONFIG_VALUE_0", "always"};
};

// Writes a shipped runtime folder (a copy of a prebuilt prefix with its bundle-manifest.json).
void write_bundled_runtime(const fs::path& folder, const fs::path& prefix, const ParakeetPins& pins,
                           const std::string& target);

class ParakeetInstallTest : public ::testing::Test {
protected:
    ParakeetInstallTest();

    // Options that adopt the test prefix, with the test's pins and host.
    ParakeetInstallOptions prefix_options() const;
    fs::path root() const { return parakeet_install_root(pins_); }
    nlohmann::ordered_json verify(const std::optional<fs::path>& folder = std::nullopt) const {
        return verify_parakeet_install(folder, pins_, host_);
    }
    // The names beside the install root other than the root's own, sorted.
    std::vector<std::string> siblings() const;
    // How many times the hub sent the whole model file.
    int model_downloads() const;
    // The names of the folders beside the root of one kind (".invalid-", ".failed-", ".staging-").
    std::vector<std::string> siblings_with(const std::string& part) const;

    tindrel::testing::TestLog log_;
    tindrel::testing::FakeHub hub_;
    tindrel::testing::HubEnvironment environment_;
    tindrel::testing::TempDir work_;
    fs::path prefix_;
    ParakeetPins pins_;
    ParakeetHost host_;
};

// The reasons of a report, joined by "; ".
std::string reasons_of(const nlohmann::ordered_json& report);

using tindrel::testing::error_text;

}  // namespace tindrel::acquisition::parakeet_testing
