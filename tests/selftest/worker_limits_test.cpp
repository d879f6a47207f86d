// A worker program that greets and never answers (worker_entry.cpp, under SILENT_WORKER_ENV):
// the report still comes, each worker check fails with its limit, and no process is left.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include "self_test_fixtures.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "worker_limits.h"

namespace tindrel::selftest {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::pair<pid_t, pid_t>> recorded_processes(const fs::path& file) {
    std::vector<std::pair<pid_t, pid_t>> processes;
    std::ifstream in(file);
    pid_t worker = 0;
    pid_t child = 0;
    while (in >> worker >> child) processes.emplace_back(worker, child);
    return processes;
}

TEST(WorkerLimits, AWorkerThatNeverAnswersEndsInTimeAndLeavesNoProcess) {
    testing::ResourceRoot shipped;
    shipped.describe("cuda");  // the llama.cpp check runs in a worker too
    const fs::path pids = shipped.data().parent_path() / "silent-workers";
    tindrel::testing::ScopedEnv silent(testing::SILENT_WORKER_ENV, pids.string());
    SelfTestInputs inputs = shipped.inputs(false);
    inputs.limits.qt = 10s;
    inputs.limits.spawn = 10s;
    inputs.limits.cuda_worker = 10s;
    inputs.limits.llama_worker = 10s;

    const auto started = std::chrono::steady_clock::now();
    const SelfTestReport report = run_self_test(inputs);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);

    ASSERT_EQ(report.checks.size(), 15u);
    EXPECT_FALSE(report.success);
    // The Qt check names the platform (QT_QPA_PLATFORM, which the machine may set) before its limit.
    const SelfTestCheck qt = testing::check_named(report, "qt");
    EXPECT_EQ(qt.detail.rfind("SelfTestError: Qt start-up with platform=", 0), 0u) << qt.detail;
    EXPECT_TRUE(qt.detail.ends_with(" did not finish within 10 seconds")) << qt.detail;
    const std::map<std::string, std::string> expected = {
        {"spawn", "SelfTestError: the spawn probe worker did not finish within 10 seconds"},
        {"ctranslate2_cuda_runtime", "SelfTestError: the CUDA probe worker did not finish within 10 seconds"},
        {"llama_runtime", "SelfTestError: the llama.cpp probe worker did not finish within 10 seconds"},
    };
    for (const auto& [name, detail] : expected) {
        const SelfTestCheck check = testing::check_named(report, name);
        EXPECT_FALSE(check.success) << name;
        EXPECT_EQ(check.detail, detail);
    }
    // The checks that start no worker ran as usual.
    EXPECT_TRUE(testing::check_named(report, "sqlite").success) << testing::check_named(report, "sqlite").detail;
    EXPECT_TRUE(testing::check_named(report, "ffmpeg").success) << testing::check_named(report, "ffmpeg").detail;

    const auto processes = recorded_processes(pids);
    EXPECT_EQ(processes.size(), 4u) << "each worker check started one worker, and each got its job";
    for (const auto& [worker, child] : processes) {
        // Reaped before its check reported (no zombie left either), its child killed with its group.
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(worker))) << worker;
        EXPECT_TRUE(tindrel::testing::wait_until_gone(child)) << child;
    }
}

}  // namespace
}  // namespace tindrel::selftest
