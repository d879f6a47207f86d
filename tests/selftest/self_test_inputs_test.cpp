// Whole self-test runs over resource roots laid out as packaged builds are: the packaged rules,
// the CUDA flavour's required checks, and the report's "cloud_config".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "self_test_fixtures.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace tindrel::selftest {
namespace {
namespace fs = std::filesystem;

using testing::check_named;
using testing::ResourceRoot;

std::vector<std::string> failed_required(const SelfTestReport& report) {
    std::vector<std::string> failed;
    for (const SelfTestCheck& check : report.checks) {
        if (check.required && !check.success) failed.push_back(check.name + ": " + check.detail);
    }
    return failed;
}

TEST(PackagedSelfTest, ABuildWithEveryShippedPartPassesAndReportsItsCloudEndpoints) {
    ResourceRoot shipped;
    shipped.describe("cpu", /*bundled_parakeet=*/true);
    shipped.ship_cloud_config(testing::shipped_cloud_config().dump());
    shipped.ship_parakeet_runtime();
    const SelfTestReport report = run_self_test(shipped.inputs(true));

    EXPECT_TRUE(report.frozen);
    EXPECT_EQ(failed_required(report), std::vector<std::string>{});
    EXPECT_TRUE(report.success);
    ASSERT_EQ(report.checks.size(), 15u);
    const SelfTestCheck parakeet = check_named(report, "parakeet_runtime_bundle");
    EXPECT_TRUE(parakeet.required);
    EXPECT_EQ(parakeet.detail, "NeMo-Speech.cpp ready, target=linux-x64-cpu, files=8");
    EXPECT_FALSE(check_named(report, "ctranslate2_cuda_runtime").required);
    EXPECT_TRUE(check_named(report, "whisper_runtime").detail.ends_with(", decoder=shipped FFmpeg with in-memory float32 PCM"))
        << check_named(report, "whisper_runtime").detail;
    EXPECT_TRUE(check_named(report, "cloud_auth_runtime")
                    .detail.ends_with(std::string(", cloud_api=") + testing::SHIPPED_API +
                                      ", oidc_issuer=" + testing::SHIPPED_ISSUER + ", oidc_client_id=tindrel-desktop"))
        << check_named(report, "cloud_auth_runtime").detail;
    ASSERT_TRUE(report.cloud_config.has_value());
    EXPECT_EQ(report.cloud_config->dump(), testing::shipped_cloud_config().dump());
    EXPECT_EQ(std::prev(report.to_dict().end()).key(), "cloud_config");
    EXPECT_EQ(shipped.store.operation_count(), 0);
}

TEST(PackagedSelfTest, AMissingCloudFileOrATamperedRuntimeFailsOnlyItsOwnCheck) {
    ResourceRoot shipped;
    shipped.describe("cpu", /*bundled_parakeet=*/true);
    const fs::path runtime = shipped.ship_parakeet_runtime();
    tindrel::testing::write_file(runtime / "lib" / "libggml.so.0.12.0", "changed");
    const SelfTestReport report = run_self_test(shipped.inputs(true));

    EXPECT_FALSE(report.success);
    EXPECT_EQ(failed_required(report),
              (std::vector<std::string>{
                  "cloud_auth_runtime: CloudConfigError: This release has no bundled cloud configuration; online "
                  "sign-in and processing are unavailable",
                  "parakeet_runtime_bundle: ParakeetInstallError: Runtime file failed integrity verification: "
                  "lib/libggml.so.0.12.0"}));
    EXPECT_FALSE(report.cloud_config.has_value());
    EXPECT_FALSE(report.to_dict().contains("cloud_config"));
}

// A build that declares CUDA on a machine without it: the CUDA check becomes required and fails
// with the loader's words, and the llama.cpp check, run in a worker, names both accelerators.
// With a stand-in cuBLAS the CUDA check passes and says that no device is visible.
TEST(CudaFlavourSelfTest, ARequiredCudaCheckFollowsTheRuntimeThatLoads) {
    ResourceRoot shipped;
    shipped.describe("cuda");
    shipped.ship_cloud_config(testing::shipped_cloud_config().dump());
    const struct {
        const char* name;
        std::optional<std::string> library_path;
        bool cuda_success;
        std::string cuda_detail;
    } cases[] = {
        {"no cuBLAS", std::nullopt, false, "SelfTestError: libcublas.so.12: cannot open shared object file"},
        {"stand-in cuBLAS", TINDREL_CUBLAS_STAND_IN_DIR, true,
         "cuBLAS=libcublas.so.12, no visible NVIDIA CUDA device; CPU fallback remains available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The worker reads it when it starts; this process's loader has read its own already.
        tindrel::testing::ScopedEnv library_path("LD_LIBRARY_PATH", c.library_path);
        const SelfTestReport report = run_self_test(shipped.inputs(true));
        const SelfTestCheck cuda = check_named(report, "ctranslate2_cuda_runtime");
        EXPECT_TRUE(cuda.required);
        EXPECT_EQ(cuda.success, c.cuda_success) << cuda.detail;
        EXPECT_EQ(cuda.detail.rfind(c.cuda_detail, 0), 0u) << cuda.detail;
        const SelfTestCheck llama = check_named(report, "llama_runtime");
        EXPECT_FALSE(llama.success);
        EXPECT_EQ(llama.detail,
                  "SelfTestError: llama.cpp accelerator mismatch: build declares cuda, installed library supports cpu");
        EXPECT_FALSE(report.success);
    }
}

}  // namespace
}  // namespace tindrel::selftest
