/*
 * Checks how many transcription workers a machine may run, how many decoding threads each gets and
 * how much memory a submit requires. Processor count and free memory come in through probes, so
 * the expected figures hold on any computer; only the last worker test asks the real one. The
 * memory policy gives a count from processors, memory and model, and a user's limit above 0 takes
 * its place. Two environment variables can change either result, so the fixture clears both before
 * each test.
 */
#include "core/worker_policy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace tindrel::core {
namespace {

using testing::ScopedEnv;

// Both lambdas hold copies, so the probes may outlive the arguments. An empty optional plays a
// probe that could not find its figure.
MachineProbes machine(std::optional<int> cpus, std::optional<std::int64_t> memory_mb) {
    return MachineProbes{[cpus] { return cpus; }, [memory_mb] { return memory_mb; }};
}

class WorkerPolicy : public ::testing::Test {
protected:
    // Members are set up before the test body runs, so a value exported in the developer's shell
    // cannot shift the expected counts.
    ScopedEnv workers_{TRANSCRIPTION_WORKERS_ENV, std::nullopt};
    ScopedEnv unsafe_{ALLOW_UNSAFE_WORKERS_ENV, std::nullopt};
};

TEST_F(WorkerPolicy, MemorySafeCountTakesTheSmallestLimit) {
    // The count is the smallest of half the processors, the model's cap and the memory left after
    // a reserve divided by the need of one worker, but at least 1. For "tiny" with 16 processors
    // and 8000 MB that is 16 // 2 = 8, the cap 6 and (8000 - 3072) // 700 = 7, so 6.
    const struct {
        std::optional<int> cpus;
        std::optional<std::int64_t> memory_mb;
        std::string model;
        int expected;
    } cases[] = {
        {8, 16000, "small", 3},    // min(4, 3, 5)
        {16, 8000, "tiny", 6},     // min(8, 6, 7)
        {16, 4000, "tiny", 1},     // (4000 - 3072) // 700 = 1
        {16, 16000, "medium", 1},  // (16000 - 6144) // 5200 = 1
        {16, 64000, "medium", 2},  // the cap of "medium"
        {16, 64000, "turbo", 1},
        {16, 64000, "large", 1},
        {16, 64000, "xl", 1},  // figures of "large"
        {16, 64000, "parakeet", 1},
        {16, 1000, "small", 1},  // reserve above the free memory still leaves one
        {16, 0, "tiny", 1},
        {2, 64000, "tiny", 1},  // 2 // 2
        {4, 64000, "tiny", 2},
        {std::nullopt, 64000, "tiny", 1},  // unknown processor count counts as 2
        {16, 64000, "BASE", 4},
        // Memory unknown: fixed memory workers.
        {16, std::nullopt, "medium", 1},
        {16, std::nullopt, "small", 3},
        {4, std::nullopt, "small", 2},
        {16, std::nullopt, "tiny", 6},
        {8, std::nullopt, "tiny", 4},
    };
    for (const auto& c : cases) {
        // In a failure message -1 stands for a figure the probe did not know.
        EXPECT_EQ(memory_safe_worker_count(c.model, std::nullopt, std::nullopt, machine(c.cpus, c.memory_mb)),
                  c.expected)
            << c.model << " cpus=" << c.cpus.value_or(-1) << " mb=" << c.memory_mb.value_or(-1);
    }
}

TEST_F(WorkerPolicy, GivenMemoryIsNotProbed) {
    int probed = 0;
    const MachineProbes probes{[] { return std::optional<int>(16); },
                               [&probed] {
                                   ++probed;
                                   // 1000 MB is far below the 8000 passed in first, so the two
                                   // sources cannot be confused: the given figure yields 6, the
                                   // probed one 1.
                                   return std::optional<std::int64_t>(1000);
                               }};
    EXPECT_EQ(memory_safe_worker_count("tiny", 8000, std::nullopt, probes), 6);
    EXPECT_EQ(probed, 0);
    EXPECT_EQ(memory_safe_worker_count("tiny", std::nullopt, std::nullopt, probes), 1);
    EXPECT_EQ(probed, 1);
}

TEST_F(WorkerPolicy, UnsetProbesCountAsFailedProbes) {
    const MachineProbes nothing{};
    // An unknown processor count is taken as 2 here, and 2 // 2 leaves one worker.
    EXPECT_EQ(memory_safe_worker_count("small", std::nullopt, std::nullopt, nothing), 1);  // 2 CPUs
    // With a user limit the unknown count is taken as 1 instead, so the 4 asked for shrinks to
    // min(4, 1).
    EXPECT_EQ(transcription_worker_count("small", std::nullopt, 4, nothing), 1);           // 1 CPU
}

TEST_F(WorkerPolicy, CudaRuntimeGetsOneWorker) {
    const auto probes = machine(16, 64000);
    // The runtime name is compared without regard to case. With 16 processors and 64000 MB the cap
    // of "tiny" would otherwise allow 6.
    EXPECT_EQ(memory_safe_worker_count("tiny", std::nullopt, "CUDA", probes), 1);
    EXPECT_EQ(memory_safe_worker_count("tiny", std::nullopt, "cpu", probes), 6);
    // Blanks are not trimmed from the runtime, so this name does not match and the ordinary policy
    // applies.
    EXPECT_EQ(memory_safe_worker_count("tiny", std::nullopt, " cuda", probes), 6);
    EXPECT_EQ(transcription_worker_count("tiny", "Cuda", 8, probes), 1);
    ScopedEnv unsafe(ALLOW_UNSAFE_WORKERS_ENV, "1");
    ScopedEnv cap(TRANSCRIPTION_WORKERS_ENV, "4");
    // The switch, the cap of 4 and the limit of 8 would all allow more than one, so the 1 can only
    // come from the CUDA rule.
    EXPECT_EQ(transcription_worker_count("tiny", "cuda", 8, probes), 1);
    EXPECT_EQ(transcription_worker_count("tiny", "cuda", std::nullopt, probes), 1);
}

TEST_F(WorkerPolicy, UnsafeSwitchIgnoresMemory) {
    {
        ScopedEnv unsafe(ALLOW_UNSAFE_WORKERS_ENV, "1");
        EXPECT_TRUE(unsafe_transcription_workers_allowed());
        // Under the switch the count is the smaller of the processors and 8, without halving: 2
        // processors give 2 and 16 give 8, although 100 MB is below any reserve.
        EXPECT_EQ(memory_safe_worker_count("tiny", 100, std::nullopt, machine(2, 100)), 2);
        EXPECT_EQ(memory_safe_worker_count("large", 100, std::nullopt, machine(16, 100)), 8);
        // This model stays at one worker even with the switch on.
        EXPECT_EQ(memory_safe_worker_count("parakeet", 100, std::nullopt, machine(16, 100)), 1);
        // The switch comes before the CUDA step of the memory policy; only the worker count's
        // own CUDA rule, which comes first of all, still gives 1.
        EXPECT_EQ(memory_safe_worker_count("tiny", 100, "cuda", machine(16, 100)), 8);
        EXPECT_EQ(transcription_worker_count("tiny", "cuda", std::nullopt, machine(16, 100)), 1);
        EXPECT_EQ(transcription_worker_count("tiny", std::nullopt, std::nullopt, machine(16, 100)), 8);
        EXPECT_EQ(memory_safe_worker_count("tiny", 100, std::nullopt, machine(std::nullopt, 100)), 2);
        // Set after the checks above because the cap still applies under the switch and would have
        // lowered them.
        ScopedEnv cap(TRANSCRIPTION_WORKERS_ENV, "1");
        EXPECT_EQ(memory_safe_worker_count("tiny", 100, std::nullopt, machine(2, 100)), 1);
    }
    // Only an exact "1" turns the switch on; neither other words for yes nor a blank before the
    // digit do.
    for (const char* value : {"", "0", "true", " 1", "yes"}) {
        ScopedEnv unsafe(ALLOW_UNSAFE_WORKERS_ENV, value);
        EXPECT_FALSE(unsafe_transcription_workers_allowed()) << value;
        EXPECT_EQ(memory_safe_worker_count("tiny", 100, std::nullopt, machine(2, 100)), 1) << value;
    }
}

// The cap can lower the count but not raise it: "100" leaves the 6 of "tiny" on this machine. Text
// that is not a whole number above 0 is ignored, while surrounding blanks and a plus sign are
// accepted.
TEST_F(WorkerPolicy, EnvironmentCapCountsOnlyWhenValid) {
    const auto probes = machine(16, 64000);
    const struct {
        std::string value;
        int expected;
    } cases[] = {
        {"2", 2}, {" 3 ", 3}, {"+1", 1}, {"100", 6}, {"0", 6}, {"-3", 6}, {"many", 6}, {"", 6}, {"2.5", 6},
    };
    for (const auto& c : cases) {
        ScopedEnv cap(TRANSCRIPTION_WORKERS_ENV, c.value);
        EXPECT_EQ(memory_safe_worker_count("tiny", std::nullopt, std::nullopt, probes), c.expected)
            << '"' << c.value << '"';
    }
}

TEST_F(WorkerPolicy, UserLimitReplacesTheMemoryPolicy) {
    // The limit is held to the processor count, min(12, 4), and the 100 MB of free memory play no
    // part.
    EXPECT_EQ(transcription_worker_count("tiny", std::nullopt, 12, machine(4, 100)), 4);
    EXPECT_EQ(transcription_worker_count("large", std::nullopt, 3, machine(16, 100)), 3);
    EXPECT_EQ(transcription_worker_count("xl", std::nullopt, 3, machine(16, 100)), 3);
    // A limit does not lift the single worker this model is held to.
    EXPECT_EQ(transcription_worker_count("parakeet", std::nullopt, 8, machine(16, 64000)), 1);
    EXPECT_EQ(transcription_worker_count("", std::nullopt, 8, machine(16, 64000)), 1);
    // Unknown processor count counts as 1 on this road.
    EXPECT_EQ(transcription_worker_count("tiny", std::nullopt, 8, machine(std::nullopt, 64000)), 1);
    // Not above 0: the memory policy decides.
    EXPECT_EQ(transcription_worker_count("tiny", std::nullopt, 0, machine(16, 8000)), 6);
    // The memory policy takes over here: (4000 - 3072) // 700 = 1.
    EXPECT_EQ(transcription_worker_count("tiny", std::nullopt, -2, machine(16, 4000)), 1);
    EXPECT_EQ(transcription_worker_count("small", std::nullopt, std::nullopt, machine(8, 16000)), 3);
    {
        ScopedEnv cap(TRANSCRIPTION_WORKERS_ENV, "2");
        // The environment cap holds against a user limit too: 12 asked for, 2 given.
        EXPECT_EQ(transcription_worker_count("tiny", std::nullopt, 12, machine(16, 100)), 2);
    }
    {
        ScopedEnv unsafe(ALLOW_UNSAFE_WORKERS_ENV, "1");  // no effect with a user limit
        EXPECT_EQ(transcription_worker_count("tiny", std::nullopt, 3, machine(16, 100)), 3);
    }
}

// A setting of any JSON type becomes a whole number, and what cannot be read becomes 0, which
// hands the decision back to the memory policy. Fractions are cut towards zero, so 3.9 gives 3 and
// -3.9 gives -3.
TEST_F(WorkerPolicy, UserLimitConversion) {
    using nlohmann::json;
    EXPECT_EQ(user_worker_limit_value(json(12)), 12);
    EXPECT_EQ(user_worker_limit_value(json(3.9)), 3);
    EXPECT_EQ(user_worker_limit_value(json(-3.9)), -3);
    EXPECT_EQ(user_worker_limit_value(json(" 5 ")), 5);
    EXPECT_EQ(user_worker_limit_value(json(true)), 1);
    EXPECT_EQ(user_worker_limit_value(json("many")), 0);
    // Text must hold a whole number: the fraction that is cut when it comes as a number makes the
    // text unreadable.
    EXPECT_EQ(user_worker_limit_value(json("2.5")), 0);
    EXPECT_EQ(user_worker_limit_value(json(nullptr)), 0);
    // A huge fraction still converts (to the largest whole number); only non-finite ones do not.
    EXPECT_EQ(user_worker_limit_value(json(1e300)), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(user_worker_limit_value(json(-1e300)), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(user_worker_limit_value(json(std::numeric_limits<double>::infinity())), 0);
    EXPECT_EQ(user_worker_limit_value(json(std::numeric_limits<double>::quiet_NaN())), 0);
    // The clamped limit stays usable: the largest integer against 4 processors still gives 4.
    EXPECT_EQ(transcription_worker_count("tiny", std::nullopt, user_worker_limit_value(json(1e300)),
                                         machine(4, 100)),
              4);
    EXPECT_EQ(user_worker_limit_value(json::array()), 0);
    EXPECT_EQ(transcription_worker_count("tiny", std::nullopt, user_worker_limit_value(json("many")),
                                         machine(16, 8000)),
              6);
}

TEST_F(WorkerPolicy, SubmitRequirement) {
    EXPECT_EQ(transcription_submit_memory_required_mb("small"), 3224);
    EXPECT_EQ(transcription_submit_memory_required_mb("small", "cpu"), 3224);
    // With the CUDA runtime the same model asks for 1024 MB instead of 3224; naming the processor
    // runtime changes nothing.
    EXPECT_EQ(transcription_submit_memory_required_mb("small", "cuda"), 1024);
    EXPECT_EQ(transcription_submit_memory_required_mb("xl"), 9524);
    EXPECT_EQ(transcription_submit_memory_required_mb(std::nullopt), 2424);
}

TEST_F(WorkerPolicy, RealProbesGiveAtLeastOneWorker) {
    // The results depend on the computer running the test, so only the lower bound can be checked.
    EXPECT_GE(memory_safe_worker_count(), 1);
    EXPECT_GE(transcription_worker_count(), 1);
    EXPECT_GE(transcription_worker_count("tiny", std::nullopt, 64), 1);
}

}  // namespace
}  // namespace tindrel::core

namespace tindrel::core {
namespace {

// The processors are divided by the workers, rounded down and kept between 1 and 8: 8 // 6 = 1, 8
// // 16 = 0 is raised to 1, and 16 // 1 = 16 is lowered to 8.
TEST(DecodingThreads, TheCoresAreSharedAmongTheWorkersThatMayRunAtOnce) {
    const struct {
        std::optional<int> cpus;
        int workers;
        int threads;
    } cases[] = {
        {8, 1, 8},  {8, 2, 4},  {8, 4, 2},
        {8, 6, 1},  {8, 16, 1},                        // never below one
        {16, 1, 8}, {16, 4, 4},                        // never above eight
        {3, 2, 1},  {1, 1, 1},  {std::nullopt, 1, 2},  // an unknown count is 2
        {8, 0, 8},  {8, -3, 8},                        // no workers counts as one
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decoding_threads_per_worker(c.workers, machine(c.cpus, std::nullopt)), c.threads)
            << (c.cpus ? std::to_string(*c.cpus) : "unknown") << " cores, " << c.workers << " workers";
    }
}

}  // namespace
}  // namespace tindrel::core
