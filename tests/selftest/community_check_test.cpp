// The diarization check of a whole self-test run over a real installation of the diarization
// runtime (installed from the tests' fake hub and locally built wheels): a ready install passes
// with its revision, a damaged one fails with the verifier's reasons, and neither changes the
// report's success, since the runtime is optional.
#include <gtest/gtest.h>

#include "acquisition/community_fixture.h"
#include "acquisition/community_layout.h"
#include "self_test_fixtures.h"

namespace tindrel::selftest {
namespace {
namespace fs = std::filesystem;

class SelfTestCommunityCheck : public acquisition::community_testing::CommunityInstallTest {};

TEST_F(SelfTestCommunityCheck, AReadyInstallPassesAndADamagedOneNamesWhatIsWrong) {
    serve_model();
    ASSERT_TRUE(acquisition::install_community_runtime(options()).at("ready"));
    testing::ResourceRoot shipped;
    SelfTestInputs inputs = shipped.inputs(false);
    inputs.community_root = root_;
    inputs.community_pins = pins_;

    const SelfTestReport ready = run_self_test(inputs);
    const SelfTestCheck passed = testing::check_named(ready, "community_diarization");
    EXPECT_TRUE(passed.success) << passed.detail;
    EXPECT_FALSE(passed.required);
    EXPECT_EQ(passed.detail, std::string("pyannote Community-1 ready, revision=") + pins_.revision);

    // The verifier's own reasons, in the check's failure detail.
    fs::remove(acquisition::community_model_folder(root_) / "plda" / "plda.npz");
    const std::string reasons = acquisition::community_testing::reasons_of(verify());
    ASSERT_FALSE(reasons.empty());
    const SelfTestReport damaged = run_self_test(inputs);
    const SelfTestCheck failed = testing::check_named(damaged, "community_diarization");
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(failed.detail, "SelfTestError: " + reasons);
    EXPECT_EQ(damaged.success, ready.success) << "the diarization runtime is never required";
}

}  // namespace
}  // namespace tindrel::selftest
