#include "app/worker_jobs.h"

#include "core/worker/diagnostic_jobs.h"
#include "selftest/self_test_jobs.h"

namespace tindrel::app {

core::worker::WorkerKindRegistry worker_job_registry() {
    core::worker::WorkerKindRegistry kinds;
    core::worker::register_diagnostic_jobs(kinds.kind(core::worker::DIAGNOSTIC_WORKER_KIND));
    selftest::register_self_test_jobs(kinds.kind(selftest::SELF_TEST_WORKER_KIND));
    return kinds;
}

}  // namespace tindrel::app
