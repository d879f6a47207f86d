#pragma once

#include "core/worker/job_registry.h"

namespace tindrel::core::worker {

// Small jobs that prove a worker process works end to end:
//   "echo"             returns its arguments unchanged (binary values included);
//   "raise"            fails with the error kind named by args["kind"] (an error kind tag) and
//                      the text args["message"]; "out_of_memory" raises std::bad_alloc itself;
//   "wait_for_cancel"  reports {"waiting": true} and waits until cancelled (then raises the
//                      cancellation); with args["ignore_sigterm"] true it ignores SIGTERM, so
//                      only the kill of a forced stop ends it.
void register_diagnostic_jobs(JobRegistry& registry);

}  // namespace tindrel::core::worker
