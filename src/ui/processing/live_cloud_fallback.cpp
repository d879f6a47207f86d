// The live side of a failed cloud call: its audio recognised by the local service as a local
// batch would be, or, when the local model cannot be had, the recording aborted: capture stops,
// what waits is dropped, the jobs still open fail with the detail, which the drain shows last.
#include <exception>
#include <string>
#include <vector>

#include <QTimer>

#include "core/logging.h"
#include "ui/processing/live_controller.h"
#include "ui/processing/processing_pipeline.h"

namespace tindrel::ui {

void LiveController::submit_local_recognition(const std::string& job_id, const core::AudioBatch& batch,
                                              std::int64_t dialog_id) {
    submit_recognition(job_id, batch, dialog_id);
}

void LiveController::submit_local_attributed(const std::string& job_id, const core::AudioBatch& batch,
                                             const std::vector<core::SpeakerTurn>& turns, std::int64_t dialog_id) {
    submit_attributed(job_id, batch, turns, dialog_id);
}

void LiveController::abort_after_failed_fallback(const std::string& detail) {
    // New envelopes are dropped from now on; the drain ends with the detail.
    cloud_.live_fallback_abort_pending = true;
    live_.live_drain_failure_message = detail;
    if (live_.listening) {
        stop_listening();
    } else if (live_.live_session->state() == audio::LiveSessionState::stopping_capture) {
        timers_.live_drain_watchdog->start();
    }
    if (live_.live_scheduler) live_.live_scheduler->cancel_all();

    std::vector<std::string> job_ids;
    for (const auto& [job_id, envelope] : live_.live_envelopes_by_job) job_ids.push_back(job_id);
    for (const auto& [job_id, batch] : live_.live_batches_by_job) {
        if (!live_.live_envelopes_by_job.contains(job_id)) job_ids.push_back(job_id);
    }
    ProcessingPipeline& pipeline = peers_.pipeline;
    for (const std::string& job_id : job_ids) {
        pipeline.discard_live_job(job_id);
        // The scheduler was emptied: the envelope is not completed, only forgotten.
        live_.live_envelopes_by_job.erase(job_id);
        live_.live_batches_by_job.erase(job_id);
        try {
            pipeline.mark_job_failed(job_id, detail);
        } catch (const std::exception& error) {
            core::log_quietly(spdlog::level::err,
                              "failed to mark aborted local fallback job=" + job_id + ": " + error.what());
        }
        try {
            pipeline.finish_processing_job(job_id);
        } catch (const std::exception& error) {
            core::log_quietly(spdlog::level::err,
                              "failed to finish aborted local fallback job=" + job_id + ": " + error.what());
        }
    }
    set_status(detail);
    maybe_finish_live_drain();
}

}  // namespace tindrel::ui
