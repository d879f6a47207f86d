#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/child_process.h"

namespace tindrel::testing {

// Runs this test program again in a new process with `--gtest_filter=FILTER` and this process's
// environment, where each "NAME=VALUE" of `extra_env` replaces a variable of the same name.
// Returns the child's exit code (0: its tests passed), -2 when it did not exit normally and
// -1 when it could not be started.
int run_this_test_program(const std::string& filter, const std::vector<std::string>& extra_env);

// The same, without waiting: the child runs in a process group of its own and is terminated,
// then killed, when the handle goes.
std::unique_ptr<core::ChildProcess> start_this_test_program(const std::string& filter,
                                                           const std::vector<std::string>& extra_env);

}  // namespace tindrel::testing
