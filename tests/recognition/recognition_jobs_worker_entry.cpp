// This test program doubles as the worker program of its recognition jobs: started with the
// worker marker it serves the turn job of the nested pool, and ends before any test runs. The
// job is the program's own; before it runs, the worker's model slot is given the job's model
// decoding on one thread, as in the tests' own process. A turn of the device
// KILLED_WORKER_DEVICE kills its worker instead, as the out-of-memory killer would. It serves the
// transcription service's workers too (service_scripted_jobs.h).
#include <csignal>

#include "recognition/internal/service_job_codec.h"
#include "recognition/model_loading.h"
#include "recognition/temp_wav.h"
#include "recognition/turn_pool.h"
#include "recognition_jobs_fixtures.h"
#include "service_scripted_jobs.h"
#include "support/worker_entry.h"

namespace {

using tindrel::core::worker::JobContext;
using tindrel::core::worker::JobFunction;
using tindrel::core::worker::JobRegistry;
using tindrel::core::worker::Message;
namespace recognition = tindrel::recognition;

const bool served_as_worker = tindrel::testing::serve_if_started_as_worker([](auto& kinds) {
    JobRegistry program;
    recognition::register_turn_jobs(program);
    const JobFunction job = *program.find(recognition::TURN_JOB);
    kinds.kind(recognition::TURN_WORKER_KIND)
        .add(recognition::TURN_JOB, [job](const Message& args, JobContext& context) {
            const std::string device = args.contains("turn") ? args["turn"].value("device_name", "") : "";
            if (device == recognition::testing::KILLED_WORKER_DEVICE ||
                device == recognition::testing::HOLDING_WORKER_DEVICE) {
                // Killed, or held, with its recording written, as in the middle of its decode.
                const recognition::TemporaryWav wav = recognition::write_temp_wav(tindrel::core::AudioBatch{
                    .sample_rate = 16000, .pcm_bytes = tindrel::core::PcmBytes(3200, 1)});
                if (device == recognition::testing::KILLED_WORKER_DEVICE) std::raise(SIGKILL);
                while (!context.wait_for_cancel(std::chrono::milliseconds(20))) {
                }
                context.check_cancelled();
            }
            const recognition::RecognitionJobContext loading =
                recognition::internal::job_context_of(recognition::internal::job_arguments_of(args));
            if (!recognition::is_parakeet_model(loading.model.model_size)) {
                recognition::testing::serve_model_on_one_thread(loading);
            }
            return job(args, context);
        });
    recognition::testing::register_service_test_jobs(kinds);
});

}  // namespace
