// This test program doubles as the worker program of the transcription service's tests: started
// with the worker marker it serves the scripted recognition jobs and the program's own, and ends
// before any test runs.
#include "recognition/model_loading.h"
#include "recognition/recognition_worker_jobs.h"
#include "service_scripted_jobs.h"
#include "support/worker_entry.h"

namespace {

namespace recognition = tindrel::recognition;

const bool served_as_worker = tindrel::testing::serve_if_started_as_worker([](auto& kinds) {
    recognition::register_recognition_jobs(kinds.kind(recognition::testing::SCRIPTED_WORKER_KIND),
                                           recognition::testing::scripted_job_functions());
    recognition::RecognitionJobFunctions program;
    program.preload_model = [](const std::string& route, const std::string& profile,
                               const recognition::RecognitionJobContext& context) {
        const recognition::EventSink events = context.events;
        return recognition::preload_model_job(
            context.model_size, context.device, context.compute_type, context.device_index,
            [events](const tindrel::core::ModelLoadProgress& event) { events(event); }, route, profile,
            context.model_path);
    };
    recognition::register_recognition_jobs(kinds.kind(recognition::RECOGNITION_WORKER_KIND), program);
});

}  // namespace
