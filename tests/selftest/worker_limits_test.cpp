// Worker programs that misbehave (worker_entry.cpp): one that greets and never answers (under
// SILENT_WORKER_ENV), so the report still comes, each worker check fails with its limit, and no
// process is left; one that answers what no check asked for (under ODD_WORKER_ANSWER_ENV).
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "selftest/internal/engine_probes.h"
#include "selftest/internal/probes.h"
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

// Each worker check takes only the answer its job gives: anything else fails with the answer shown.
TEST(WorkerLimits, AnAnswerNoCheckAskedForFailsTheCheckAndShowsTheAnswer) {
    tindrel::testing::TempDir dir;
    tindrel::testing::ScopedEnv data("TINDREL_DATA_DIR", (dir / "data").string());
    const fs::path icon = testing::write_icon(dir / "icon.png");
    const std::map<std::string, std::function<std::string()>> checks = {
        {"qt", [&] { return internal::qt_check(icon); }},
        {"spawn", [] { return internal::spawn_probe(); }},
        {"llama", [] { return internal::llama_worker_check({}); }},
        {"cuda", [] { return internal::cuda_runtime_check(internal::CublasLoad{"libcublas.so.12"}, std::nullopt); }},
    };
    const struct {
        const char* answer;  // the JSON text every job answers
        std::map<std::string, std::string> outcomes;  // check -> its detail ("passes: ..." when it passes)
    } cases[] = {
        {"42",
         {{"qt", "SelfTestError: unexpected Qt worker response: 42"},
          {"spawn", "SelfTestError: unexpected worker response: 42"},
          {"llama", "SelfTestError: unexpected llama.cpp worker response: 42"},
          {"cuda", "SelfTestError: unexpected CUDA worker response: 42"}}},
        {R"({"detail":"x"})",
         {{"qt", R"(SelfTestError: unexpected Qt worker response: {"detail":"x"})"},
          {"spawn", R"(SelfTestError: unexpected worker response: {"detail":"x"})"},
          {"llama", R"(SelfTestError: unexpected llama.cpp worker response: {"detail":"x"})"},
          {"cuda", R"(SelfTestError: unexpected CUDA worker response: {"detail":"x"})"}}},
        {R"("")",
         {{"spawn", "SelfTestError: unexpected worker response: "},
          {"llama", R"(SelfTestError: unexpected llama.cpp worker response: "")"},
          {"cuda", R"(SelfTestError: unexpected CUDA worker response: "")"}}},
        {R"("spawn:other")",
         {{"spawn", "SelfTestError: unexpected worker response: spawn:other"},
          {"llama", "passes: spawn:other"},
          {"cuda", "passes: spawn:other"}}},
        {"null",
         {{"qt", "SelfTestError: unexpected Qt worker response: null"},
          {"spawn", "SelfTestError: unexpected worker response: null"},
          {"llama", "SelfTestError: unexpected llama.cpp worker response: null"}}},
    };
    for (const auto& c : cases) {
        tindrel::testing::ScopedEnv odd(testing::ODD_WORKER_ANSWER_ENV, c.answer);
        for (const auto& [name, outcome] : c.outcomes) {
            SCOPED_TRACE(std::string(c.answer) + " to " + name);
            const SelfTestCheck check = run_check(name, checks.at(name));
            EXPECT_EQ(check.success ? "passes: " + check.detail : check.detail, outcome);
        }
    }
}

}  // namespace
}  // namespace tindrel::selftest
