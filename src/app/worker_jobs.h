#pragma once

#include "core/worker/job_registry.h"

namespace tindrel::app {

// Every job a worker process of this program can run, by worker kind. An area adds its jobs with
// a `register_..._jobs(core::worker::JobRegistry&)` function of its own, called from here for the
// kind that serves them.
core::worker::WorkerKindRegistry worker_job_registry();

}  // namespace tindrel::app
