#pragma once

// The one long-lived thread of a process that forks every child and ends children in the
// background.
//
// Linux sends a child's parent-death signal when the *thread* that forked it ends, not the
// process: a child forked from a pool thread that later retires would be killed mid-job. Forking
// from this thread alone, which lives as long as the process, ties every child to the process.

#include <chrono>
#include <functional>
#include <memory>

namespace tindrel::core {
class ChildProcess;
}

namespace tindrel::core::internal {

// Runs `fork_step` on the keeper thread and returns when it has run. The step forks and must not
// throw. Called after the process ends its static objects, the step runs on the calling thread.
void run_on_keeper_thread(const std::function<void()>& fork_step);

// Hands a child to the keeper thread: it waits up to `exit_grace` for the child to end by itself,
// then sends SIGTERM to its group, waits up to `terminate_grace`, then kills and reaps it.
void stop_in_background(std::shared_ptr<ChildProcess> child, std::chrono::milliseconds exit_grace,
                        std::chrono::milliseconds terminate_grace);

// Waits until every child handed over has been reaped; false when some still runs at the end.
bool wait_for_background_stops(std::chrono::milliseconds timeout);

}  // namespace tindrel::core::internal
