// This test program doubles as the worker program of its own spawn checks: started with the
// worker marker, it serves the self-test's jobs and ends before any test runs.
#include "support/worker_entry.h"
#include "selftest/self_test_jobs.h"

namespace {

const bool served_as_worker = tindrel::testing::serve_if_started_as_worker([](auto& kinds) {
    tindrel::selftest::register_self_test_jobs(kinds.kind(tindrel::selftest::SELF_TEST_WORKER_KIND));
});

}  // namespace
