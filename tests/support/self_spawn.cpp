#include "support/self_spawn.h"

#include <cerrno>
#include <filesystem>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tindrel::testing {

namespace {

std::string name_of(const std::string& assignment) {
    return assignment.substr(0, assignment.find('='));
}

}  // namespace

int run_this_test_program(const std::string& filter, const std::vector<std::string>& extra_env) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args{self, "--gtest_filter=" + filter};
    std::vector<std::string> env = extra_env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const auto& extra : extra_env) replaced = replaced || name_of(extra) == name_of(entry);
        if (!replaced) env.push_back(entry);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

}  // namespace tindrel::testing
