/*
 * Builds the table that tells a worker process which jobs it can run. Each area's function fills
 * the registry of its own worker kind, and the finished table is returned by value. main builds it
 * in a worker process just before run_worker, so all registration has to happen here.
 */
#include "app/worker_jobs.h"

#include "acquisition/download_service.h"
#include "core/worker/diagnostic_jobs.h"
#include "recognition/media/media_import_service.h"
#include "recognition/recognition_worker_jobs.h"
#include "recognition/turn_pool.h"
#include "selftest/self_test_jobs.h"
#include "summaries/model_worker.h"

namespace tindrel::app {

core::worker::WorkerKindRegistry worker_job_registry() {
    core::worker::WorkerKindRegistry kinds;
    // Each line pairs a kind constant with the function that fills that kind's registry; a new
    // area needs such a pair before the return.
    core::worker::register_diagnostic_jobs(kinds.kind(core::worker::DIAGNOSTIC_WORKER_KIND));
    selftest::register_self_test_jobs(kinds.kind(selftest::SELF_TEST_WORKER_KIND));
    acquisition::register_download_jobs(kinds.kind(acquisition::DOWNLOAD_WORKER_KIND));
    recognition::register_turn_jobs(kinds.kind(recognition::TURN_WORKER_KIND));
    recognition::register_recognition_jobs(kinds.kind(recognition::RECOGNITION_WORKER_KIND));
    recognition::register_media_import_jobs(kinds.kind(recognition::MEDIA_IMPORT_WORKER_KIND));
    summaries::register_model_worker_jobs(kinds.kind(summaries::MODEL_WORKER_KIND));
    return kinds;
}

}  // namespace tindrel::app
