/*
 * Starts the running test binary again with a test filter and a changed environment. Both entry
 * points take their options from this_test_program() and differ in the rest: one gives the child
 * an empty standard input and returns its handle at once, the other shares its streams, waits and
 * turns the outcome into a number.
 */
#include "support/self_spawn.h"

#include <filesystem>

#include "core/child_process.h"

namespace tindrel::testing {

namespace {

core::SpawnOptions this_test_program(const std::string& filter, const std::vector<std::string>& extra_env) {
    // Resolved here, in the parent, because /proc/self/exe names whichever process reads it.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    core::SpawnOptions spawn;
    spawn.argv = {self, "--gtest_filter=" + filter};
    spawn.executable = self;
    for (const auto& assignment : extra_env) {
        // Splits at the first "=" only: "A=b=c" sets A to "b=c", and "A" alone sets A to an empty
        // value.
        const auto equals = assignment.find('=');
        spawn.set_environment[assignment.substr(0, equals)] =
            equals == std::string::npos ? std::string() : assignment.substr(equals + 1);
    }
    return spawn;
}

}  // namespace

std::unique_ptr<core::ChildProcess> start_this_test_program(const std::string& filter,
                                                           const std::vector<std::string>& extra_env) {
    core::SpawnOptions spawn = this_test_program(filter, extra_env);
    spawn.stdin_mode = core::StreamMode::null;
    return std::make_unique<core::ChildProcess>(spawn);
}

int run_this_test_program(const std::string& filter, const std::vector<std::string>& extra_env) {
    core::SpawnOptions spawn = this_test_program(filter, extra_env);
    // The child runs like a plain command of this one: same streams and process group, no
    // parent-death signal.
    spawn.stdin_mode = core::StreamMode::inherit;
    spawn.new_process_group = false;
    spawn.parent_death_signal = 0;
    core::RunOptions run;
    run.capture_stdout = false;
    run.capture_stderr = false;
    try {
        const core::RunResult result = core::run_process(std::move(spawn), run);
        return result.status.exit_code.value_or(-2);
    } catch (const core::ChildProcessError&) {
        return -1;
    }
}

}  // namespace tindrel::testing
