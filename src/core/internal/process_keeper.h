#pragma once

// The one long-lived thread of a process that forks every child and ends children in the
// background (stop_in_background and wait_for_background_stops of core/child_process.h are
// defined beside it).
//
// Linux sends a child's parent-death signal when the *thread* that forked it ends, not the
// process: a child forked from a pool thread that later retires would be killed mid-job. Forking
// from this thread alone, which lives as long as the process, ties every child to the process.

#include <functional>

namespace tindrel::core::internal {

// Runs `fork_step` on the keeper thread and returns when it has run. The step forks and must not
// throw. Called after the process ends its static objects, the step runs on the calling thread.
void run_on_keeper_thread(const std::function<void()>& fork_step);

}  // namespace tindrel::core::internal
