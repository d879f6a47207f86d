// This test program doubles as the worker program of its recognition jobs: started with the
// worker marker it serves the turn job of the nested pool, and ends before any test runs. The
// job is the program's own; before it runs, the worker's model slot is given the job's model
// decoding on one thread, as in the tests' own process. A turn of the device
// KILLED_WORKER_DEVICE kills its worker instead, as the out-of-memory killer would. It serves the
// transcription service's workers too (service_scripted_jobs.h).
#include <csignal>

#include "recognition/model_loading.h"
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
    kinds.kind(recognition::TURN_WORKER_KIND).add(recognition::TURN_JOB, [job](const Message& args, JobContext& context) {
        if (args.contains("turn") && args["turn"].value("device_name", "") == recognition::testing::KILLED_WORKER_DEVICE) {
            std::raise(SIGKILL);
        }
        const std::string model_size = args.value("model_size", "");
        if (!recognition::is_parakeet_model(model_size)) {
            recognition::RecognitionJobContext loading{.model_size = model_size,
                                                       .device = args.value("device", "cpu"),
                                                       .compute_type = args.value("compute_type", "int8"),
                                                       .device_index = args.value("device_index", 0)};
            if (args.contains("model_path")) loading.model_path = args["model_path"].get<std::string>();
            recognition::testing::serve_model_on_one_thread(loading);
        }
        return job(args, context);
    });
    recognition::testing::register_service_test_jobs(kinds);
});

}  // namespace
