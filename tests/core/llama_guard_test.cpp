#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include "core/llama_guard.h"

extern char** environ;

namespace tindrel::core {
namespace {

constexpr const char* CHILD_VARIABLE = "TINDREL_LLAMA_GUARD_CHILD";

// Runs one test of this program in a new process, where the guard starts uninstalled whatever
// other tests of this process did; its exit code (0: passed).
int run_in_new_process(const std::string& test_name) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args{self, "--gtest_filter=" + test_name};
    std::vector<std::string> env{std::string(CHILD_VARIABLE) + "=1"};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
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
    install_llama_diskcache_guard();
    EXPECT_TRUE(llama_diskcache_guard_active());
    expect_refused_with_the_message();
}

TEST(LlamaGuardChild, ConcurrentInstalls) {
    if (!in_child()) GTEST_SKIP() << "run in a new process by LlamaGuardTest";
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([] {
            for (int n = 0; n < 100; ++n) install_llama_diskcache_guard();
        });
    }
    for (auto& thread : threads) thread.join();
    install_llama_diskcache_guard();
    EXPECT_TRUE(llama_diskcache_guard_active());
    expect_refused_with_the_message();
    expect_refused_with_the_message();  // and on every later attempt
}

}  // namespace
}  // namespace tindrel::core
