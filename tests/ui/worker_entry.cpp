// This test program doubles as the worker program of the window's download service, which starts
// its workers from the running program: started with the worker marker, it serves the real
// download job and ends before any test runs.
#include "acquisition/download_service.h"
#include "support/worker_entry.h"

namespace {

const bool served_as_worker = tindrel::testing::serve_if_started_as_worker([](auto& kinds) {
    tindrel::acquisition::register_download_jobs(kinds.kind(tindrel::acquisition::DOWNLOAD_WORKER_KIND));
});

}  // namespace
