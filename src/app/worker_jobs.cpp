#include "app/worker_jobs.h"

#include "core/worker/diagnostic_jobs.h"
#include "selftest/self_test_jobs.h"

namespace tindrel::app {

core::worker::JobRegistry worker_job_registry() {
    core::worker::JobRegistry registry;
    core::worker::register_diagnostic_jobs(registry);
    selftest::register_self_test_jobs(registry);
    return registry;
}

}  // namespace tindrel::app
