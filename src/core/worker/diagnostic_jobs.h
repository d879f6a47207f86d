#pragma once

#include "core/worker/job_registry.h"

namespace tindrel::core::worker {

// The worker kind that serves the diagnostic jobs.
inline constexpr const char* DIAGNOSTIC_WORKER_KIND = "diagnostic";

// Small jobs that prove a worker process works end to end:
//   "echo"             returns its arguments and its bytes unchanged;
//   "echo_inputs"      sends each input back as an event {"index": I, "value": V} with the input's
//                      bytes, until the end of input; returns {"inputs": N, "bytes": TOTAL};
//   "make_bytes"       emits an event with args["event_bytes"] bytes (when above 0), then returns
//                      args["result_bytes"] bytes, with a binary value of args["value_bytes"]
//                      bytes under "filler" (when above 0);
//   "raise"            fails with the error kind named by args["kind"] (an error kind tag) and
//                      the text args["message"]; "out_of_memory" raises std::bad_alloc itself;
//   "wait_for_cancel"  reports {"waiting": true, "temporary_folder": its temporary folder} and
//                      waits until cancelled (then raises the cancellation); with
//                      args["temporary_file"] it holds a file of that name in its temporary folder
//                      meanwhile; with args["ignore_sigterm"] true it ignores SIGTERM, so only the
//                      kill of a forced stop ends it;
//   "hang"             reports {"hanging": true}, ignores SIGTERM and cancels and sleeps until the
//                      process is killed.
void register_diagnostic_jobs(JobRegistry& registry);

}  // namespace tindrel::core::worker
