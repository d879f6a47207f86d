// The worker kinds of the transcription service's tests, which this test program serves.
#include "recognition/internal/service_job_codec.h"
#include "recognition/recognition_worker_jobs.h"
#include "recognition_jobs_fixtures.h"
#include "service_scripted_jobs.h"

namespace tindrel::recognition::testing {

void register_service_test_jobs(core::worker::WorkerKindRegistry& kinds) {
    register_recognition_jobs(kinds.kind(SCRIPTED_WORKER_KIND), scripted_job_functions());

    // The program's jobs; before one runs, a Whisper model is served on one thread, as in the
    // tests' own process. A preload loads its model as the program does.
    core::worker::JobRegistry program;
    register_recognition_jobs(program);
    core::worker::JobRegistry& served = kinds.kind(RECOGNITION_WORKER_KIND);
    for (const char* name : {recognition_job::TRANSCRIBE_BATCH, recognition_job::ANALYZE_BATCH,
                             recognition_job::TRANSCRIBE_TURN, recognition_job::TRANSCRIBE_LIVE_ATTRIBUTED,
                             recognition_job::TRANSCRIBE_ATTRIBUTED_MEDIA,
                             recognition_job::TRANSCRIBE_ATTRIBUTED_CHUNKS}) {
        served.add(name, [job = *program.find(name)](const core::worker::Message& args,
                                                     core::worker::JobContext& context) {
            const RecognitionJobContext loading = internal::job_context_of(internal::job_arguments_of(args));
            if (!is_parakeet_model(loading.model.model_size)) serve_model_on_one_thread(loading);
            return job(args, context);
        });
    }
    served.add(recognition_job::PRELOAD_MODEL, *program.find(recognition_job::PRELOAD_MODEL));
}

}  // namespace tindrel::recognition::testing
