#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>


#include "core/llama_guard.h"
#include "support/self_spawn.h"

namespace tindrel::core {
namespace {

constexpr const char* CHILD_VARIABLE = "TINDREL_LLAMA_GUARD_CHILD";

// Runs one test of this program in a new process, where the guard starts uninstalled whatever
// other tests of this process did; its exit code (0: passed).
int run_in_new_process(const std::string& test_name) {
    return ::tindrel::testing::run_this_test_program(test_name, {std::string(CHILD_VARIABLE) + "=1"});
}

bool in_child() {
    return std::getenv(CHILD_VARIABLE) != nullptr;
}

void expect_refused_with_the_message() {
    try {
        ensure_llama_disk_cache_allowed();
        ADD_FAILURE() << "disk state was allowed";
    } catch (const LlamaDiskCacheDisabledError& error) {
        EXPECT_STREQ(
            error.what(),
            "Persistent llama.cpp disk caching is disabled because its serialization format is unsafe for "
            "application data");
    }
}

TEST(LlamaGuardTest, DiskStateIsRefusedOnceTheGuardIsInstalled) {
    EXPECT_EQ(run_in_new_process("LlamaGuardChild.InstallThenRefuse"), 0);
}

TEST(LlamaGuardTest, ConcurrentAndRepeatedInstallsAreHarmless) {
    EXPECT_EQ(run_in_new_process("LlamaGuardChild.ConcurrentInstalls"), 0);
}

TEST(LlamaGuardChild, InstallThenRefuse) {
    if (!in_child()) GTEST_SKIP() << "run in a new process by LlamaGuardTest";
    EXPECT_FALSE(llama_diskcache_guard_active());
    EXPECT_NO_THROW(ensure_llama_disk_cache_allowed());  // nothing is refused before the guard
    EXPECT_FALSE(llama_diskcache_distribution_available());
    const LlamaDiskCacheGuard& guard = install_llama_diskcache_guard();
    EXPECT_TRUE(llama_diskcache_guard_active());
    expect_refused_with_the_message();
    EXPECT_EQ(&install_llama_diskcache_guard(), &guard);  // a second install changes nothing
    EXPECT_FALSE(llama_diskcache_distribution_available());
}

TEST(LlamaGuardTest, BuildingTheDisabledCacheAlwaysFails) {
    const auto message_of = [](auto build) {
        try {
            build();
        } catch (const LlamaDiskCacheDisabledError& error) {
            return std::string(error.what());
        }
        return std::string("built");
    };
    const std::string expected =
        "Persistent llama.cpp disk caching is disabled because its serialization format is unsafe for "
        "application data";
    EXPECT_EQ(message_of([] { DisabledLlamaDiskCache cache; }), expected);
    EXPECT_EQ(message_of([] { DisabledLlamaDiskCache cache("/tmp/cache", 1 << 30); }), expected);
}

TEST(LlamaGuardChild, ConcurrentInstalls) {
    if (!in_child()) GTEST_SKIP() << "run in a new process by LlamaGuardTest";
    std::vector<const LlamaDiskCacheGuard*> seen(16);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&seen, i] {
            for (int n = 0; n < 100; ++n) seen[i] = &install_llama_diskcache_guard();
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto* guard : seen) EXPECT_EQ(guard, &install_llama_diskcache_guard());
    EXPECT_TRUE(llama_diskcache_guard_active());
    expect_refused_with_the_message();
    expect_refused_with_the_message();  // and on every later attempt
}

}  // namespace
}  // namespace tindrel::core
