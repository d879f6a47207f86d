#pragma once

// Scripted stand-ins for the recognition jobs, served by this test program's workers under a kind
// of their own, so the transcription service's rules can be driven through real worker processes
// and the real argument, result and event encoding. A job follows the script named by its job id:
//   (none) or "answer"   answers at once with what it saw;
//   "wait:PATH"          reports that it runs, then waits until its cancellation check says so
//                        (raises core::CancelledError) or the file PATH exists (answers);
//   "hold-audio:PATH"    holds a recording WAV and a window cut in its temporary folder, as a
//                        decoding job does, then goes on as "wait:PATH";
//   "nested-hold"        holds two turns' recordings in a nested pool of two workers of its own,
//                        until it is killed;
//   "ignore-term:PATH"   reports that it runs, writes PATH when it gets SIGTERM and goes on
//                        waiting: only a kill ends it;
//   "events"             puts scripted_events() on the queue in that order, then answers;
//   "fail:TEXT"          raises std::runtime_error TEXT.
// "What it saw" is a JSON text in the results (in `text`, in a turn's device name, in a runtime's
// label): the job's name, the context's values, whether it had a cancellation check, the label,
// the PCM of each audio record and the job's own numbers.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/worker/job_registry.h"
#include "recognition/recognition_jobs.h"
#include "recognition/recognition_worker_jobs.h"

namespace tindrel::recognition::testing {

inline constexpr const char* SCRIPTED_WORKER_KIND = "recognition-scripted";

// The scripted functions behind every job name.
RecognitionJobFunctions scripted_job_functions();

// Serves the scripted jobs under SCRIPTED_WORKER_KIND and the program's own under
// RECOGNITION_WORKER_KIND, their Whisper models decoding on one thread.
void register_service_test_jobs(core::worker::WorkerKindRegistry& kinds);

// The events of the "events" script for a job id.
std::vector<RecognitionEvent> scripted_events(const std::string& job_id);

// What a job saw, read back from a result's text.
nlohmann::json seen(const std::string& text);

// The process id a running scripted job reported in its first progress event; 0 for another event.
int reported_pid(const RecognitionEvent& event);

}  // namespace tindrel::recognition::testing
