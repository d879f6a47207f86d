// The program's recognition job functions behind the worker kind's job names.

#include "recognition/model_loading.h"
#include "recognition/recognition_jobs.h"
#include "recognition/recognition_worker_jobs.h"

namespace tindrel::recognition {

// Ties the generic job table to this program's implementations. Five entries are plain functions;
// only the preload entry needs a lambda, since it must unpack the job context into separate
// arguments.
RecognitionJobFunctions recognition_job_functions() {
    return RecognitionJobFunctions{
        .transcribe_batch = transcribe_batch,
        .analyze_batch = analyze_batch_job,
        .transcribe_turn = transcribe_turn_job,
        .transcribe_live_attributed = transcribe_live_attributed_job,
        .transcribe_attributed_media = transcribe_attributed_media_job,
        .transcribe_attributed_chunks = transcribe_attributed_chunks_job,
        .preload_model =
            [](const std::string& download_route, const std::string& download_profile,
               const RecognitionJobContext& context) {
                // Copied out of the context so that the progress callback holds its own sink and
                // keeps no reference to the context.
                const EventSink events = context.events;
                return preload_model_job(
                    context.model, [events](const core::ModelLoadProgress& event) { events(event); },
                    download_route, download_profile, context.model_path);
            },
    };
}

// Supplies the program's own functions and leaves the registering to the two-argument overload, so
// another table can go through the same path.
void register_recognition_jobs(core::worker::JobRegistry& registry) {
    register_recognition_jobs(registry, recognition_job_functions());
}

}  // namespace tindrel::recognition
