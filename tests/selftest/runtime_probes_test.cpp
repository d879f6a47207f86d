/*
 * Calls two runtime probes directly rather than through a whole self-test run: one turns a JSON
 * verification report into the community diarization check, the other looks for a shipped Parakeet
 * runtime in a folder.
 */
#include "selftest/internal/runtime_probes.h"

#include <gtest/gtest.h>

#include "acquisition/parakeet_errors.h"
#include "selftest/self_test.h"
#include "support/temp_dir.h"

namespace tindrel::selftest {
namespace {
namespace fs = std::filesystem;

// A non-empty list of reasons is joined with "; ", so two reasons give one line of text. An empty
// list, or a plain string such as "broken", gives "not installed" instead of an error.
TEST(RuntimeProbes, TheDiarizationCheckFollowsTheVerificationReport) {
    const struct {
        const char* name;
        nlohmann::ordered_json report;
        bool success;
        std::string detail;
    } cases[] = {
        {"ready", {{"ready", true}, {"model_revision", "abc123"}, {"reasons", nlohmann::json::array()}}, true,
         "pyannote Community-1 ready, revision=abc123"},
        {"reasons", {{"ready", false}, {"reasons", {"isolated Python runtime is missing", "model config is missing"}}},
         false, "isolated Python runtime is missing; model config is missing"},
        {"no reasons", {{"ready", false}, {"reasons", nlohmann::json::array()}}, false, "not installed"},
        {"reasons not a list", {{"ready", false}, {"reasons", "broken"}}, false, "not installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SelfTestCheck check = internal::community_check(c.report);
        EXPECT_EQ(check.name, "community_diarization");
        EXPECT_FALSE(check.required);
        EXPECT_EQ(check.success, c.success);
        EXPECT_EQ(check.detail, c.detail);
    }
}

TEST(RuntimeProbes, AMissingShippedParakeetRuntimeRaises) {
    tindrel::testing::TempDir dir;
    // The temporary directory starts empty, so this folder does not exist. No run_check stands
    // between, so the exception itself reaches the test.
    EXPECT_THROW(internal::parakeet_bundle_probe(dir / "parakeet-runtime" / "linux-x64-cpu"),
                 acquisition::ParakeetInstallError);
}

}  // namespace
}  // namespace tindrel::selftest
