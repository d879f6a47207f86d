#pragma once

// The worker side: how a freshly started process recognises that it is a worker, and its job loop.

#include "core/worker/job_registry.h"

namespace tindrel::core::worker {

// True when the process was started as a worker: its arguments are exactly
// PROGRAM --worker KIND --channel-fd N, with a valid kind and N an open stream socket (the
// descriptor the parent handed over). Anything else is an ordinary start.
bool is_worker_invocation(int argc, char** argv);

// Runs a worker process of the kind its command line names: marks it for logging (its own log
// file), greets the parent, then runs the jobs of that kind that the parent sends, one at a time,
// until the parent shuts it down or the channel ends. A job of another kind fails alone ("unknown
// worker job: NAME"). Returns the process's exit status: 0, 1 when the channel broke, 2 for a
// kind the registry does not know (the parent is told so instead of greeted).
int run_worker(int argc, char** argv, const WorkerKindRegistry& kinds);

}  // namespace tindrel::core::worker
