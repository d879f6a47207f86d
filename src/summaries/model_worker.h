#pragma once

// The built-in model's process: the program's own worker started fresh for one model file, device
// and context size. It loads the model, then serves "count_tokens" and "generate" commands one at a
// time until told to stop, answering with events (see model_worker_protocol.h). It asks the system
// to sacrifice it first when memory runs out, reports a lack of memory as an "oom" event and ends,
// and survives every other failure of a command.

#include <exception>
#include <string_view>

#include "core/worker/job_registry.h"
#include "summaries/model_session.h"

namespace tindrel::summaries {

// The worker kind and job of the model process.
inline constexpr const char* MODEL_WORKER_KIND = "summary-model";
inline constexpr const char* MODEL_WORKER_JOB = "serve_model";

// Registers the model process's job; the program's entry point calls it for MODEL_WORKER_KIND.
void register_model_worker_jobs(core::worker::JobRegistry& registry);

// The model process's main with its own loader (tests reach the GPU-failure branches with one).
// Its arguments are the start-up record; the inputs the parent streams are the commands.
core::worker::JobFunction model_worker_job(ModelLoader loader);

// True for a lack of memory: std::bad_alloc, a system error ENOMEM (or, on Windows, one of the
// memory codes of SUMMARY_OUT_OF_MEMORY_WINDOWS_CODES), or a text that holds one of the markers
// ("out of memory", "cannot allocate memory", "failed to allocate", "bad_alloc", ...; case-folded).
bool _is_summary_out_of_memory_error(std::string_view text);
bool _is_summary_out_of_memory_error(const std::exception& error);
bool _is_summary_out_of_memory_error(const std::exception_ptr& error);

// Writes "500" to /proc/self/oom_score_adj, so that the kernel's out-of-memory killer takes this
// process before the window; failures are ignored.
void _prefer_summary_worker_as_oom_victim();

}  // namespace tindrel::summaries
