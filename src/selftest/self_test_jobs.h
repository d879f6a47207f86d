#pragma once

#include "core/worker/job_registry.h"

namespace tindrel::selftest {

// The worker kind that serves the self-test's jobs.
inline constexpr const char* SELF_TEST_WORKER_KIND = "self-test";

// The job the self-test's "spawn" check runs in a fresh worker process: returns "spawn:" followed
// by args["argument"].
inline constexpr const char* SPAWN_PROBE_JOB = "self_test_spawn_probe";

void register_self_test_jobs(core::worker::JobRegistry& registry);

}  // namespace tindrel::selftest
