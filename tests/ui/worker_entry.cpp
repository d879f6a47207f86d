// This test program doubles as the worker program of the window's services, which start their
// workers from the running program: started with the worker marker, it serves the real download
// and media-import jobs and the recognition jobs behind the test gate (gated_recognition_jobs.h),
// and ends before any test runs.
#include "acquisition/download_service.h"
#include "gated_recognition_jobs.h"
#include "recognition/media/media_import_service.h"
#include "recognition/recognition_worker_jobs.h"
#include "support/worker_entry.h"

namespace {

const bool served_as_worker = tindrel::testing::serve_if_started_as_worker([](auto& kinds) {
    tindrel::acquisition::register_download_jobs(kinds.kind(tindrel::acquisition::DOWNLOAD_WORKER_KIND));
    tindrel::recognition::register_recognition_jobs(kinds.kind(tindrel::recognition::RECOGNITION_WORKER_KIND),
                                                    tindrel::ui::testing::gated_recognition_job_functions());
    tindrel::recognition::register_media_import_jobs(
        kinds.kind(tindrel::recognition::MEDIA_IMPORT_WORKER_KIND));
});

}  // namespace
