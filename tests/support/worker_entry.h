#pragma once

#include <functional>

#include "core/worker/job_registry.h"

namespace tindrel::testing {

// For a test program that doubles as the worker program of its own tests. Called while static
// objects are made: when this process was started with the worker marker, it returns true and,
// once the test run starts (every static object made, no environment set up, no test run),
// registers the jobs, serves them and ends the process; otherwise returns false at once.
bool serve_if_started_as_worker(const std::function<void(core::worker::WorkerKindRegistry&)>& register_jobs);

}  // namespace tindrel::testing
