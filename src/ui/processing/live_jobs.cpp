// A dispatched batch becomes one live job: a microphone batch is recognised at once, a
// system-output batch first cut into speaker turns. The jobs' completions come back through the
// hub; a job that fails is ended, so its device's slot is freed, and reported.
#include <exception>
#include <string>

#include "core/errors.h"
#include "core/logging.h"
#include "recognition/transcription_service.h"
#include "ui/processing/caught_error.h"
#include "ui/processing/live_controller.h"
#include "ui/processing/live_job_submission.h"
#include "ui/processing/processing_pipeline.h"

namespace tindrel::ui {

namespace {

constexpr const char* LIVE_JOB_PREFIX = "live";

// A failure is told as the job's own, which ends the job and reports it.
template <typename Hub>
void report_failed_job(Hub& hub, const char* what, const std::string& job_id, const std::exception_ptr& error) {
    // Called from the futures' completion callbacks, so it touches nothing of the controller: it
    // logs, then leaves the ending of the job to the signal's receiver on the window's thread.
    core::log_quietly(spdlog::level::warn,
                      std::string(what) + " failed job_id=" + job_id + "\n" + core::exception_trace(error));
    const std::string message = core::exception_message(error);
    hub.emit([&](AppSignals& signals) { Q_EMIT signals.processing_failed(job_id, message); });
}

}  // namespace

void LiveController::submit_live_batch(const core::AudioBatch& batch,
                                       const std::optional<audio::LiveBatchEnvelope>& envelope) {
    // While the local model a failed cloud call needs is being prepared, the batch waits for it.
    if (recognition_ != nullptr &&
        recognition_->wait_for_live_fallback([this, batch, envelope] { submit_live_batch(batch, envelope); })) {
        // The waiting action holds its own copies of the batch and the envelope, since the
        // caller's may be gone when it runs. No job exists yet at this point; the later call
        // starts again from the top.
        return;
    }
    // The recording's own dialog wins, so selecting another dialog while listening does not
    // redirect the results. The selection serves only when no live dialog is set.
    std::optional<std::int64_t> dialog_id = live_.live_dialog_id;
    if (!dialog_id) dialog_id = peers_.selection.active_dialog_id();
    if (!dialog_id) {
        Q_EMIT context_.app_signals.transcription_failed("No active dialog selected.");
        // No job will ever complete this envelope, so it is completed here; otherwise the device's
        // slot would stay taken and its queued batches would not move on.
        if (envelope) complete_live_envelope(*envelope);
        return;
    }
    const std::string job_id = ProcessingPipeline::new_job_id(LIVE_JOB_PREFIX);
    // The dialog, the envelope and, where needed, the audio are recorded before the submission,
    // because a submit that raises runs fail_live_job before it returns, and that has to find the
    // envelope to free the slot.
    peers_.pipeline.record_job_dialog(job_id, *dialog_id);
    if (envelope) live_.live_envelopes_by_job[job_id] = *envelope;
    // Three routes: microphone audio goes to the cloud when routing is active, system output is
    // first analysed for speakers whatever the routing, and the remaining microphone audio is
    // recognised locally. The first two keep the batch by job, since the audio is needed again
    // after the first step; the local route hands it over in one go.
    if (batch.source == core::Source::self && routes_to_cloud()) {
        live_.live_batches_by_job[job_id] = batch;
        recognition_->submit_cloud_transcription("live_self", *dialog_id, job_id, batch, "live_batch");
    } else if (batch.source == core::Source::remote) {
        live_.live_batches_by_job[job_id] = batch;
        submit_analysis(job_id, batch, *dialog_id);
    } else {
        submit_recognition(job_id, batch, *dialog_id);
    }
}

void LiveController::submit_analysis(const std::string& job_id, const core::AudioBatch& batch,
                                     std::int64_t dialog_id) {
    const auto future = submit_job(job_id, "live batch analysis", [&](recognition::TranscriptionService& service) {
        return service.submit_batch_analysis(batch, dialog_id, job_id);
    });
    // An absent future means submit_job has already failed and ended the job, so there is nothing
    // left to report here.
    if (!future) return;
    // The callback captures the hub and plain values, never the controller: it may run on a pool
    // thread, even after the window has gone.
    future->add_done_callback([hub = hub_, dialog_id, job_id](const auto& done) {
        if (const std::exception_ptr error = done.error()) {
            report_failed_job(*hub, "live batch analysis", job_id, error);
            return;
        }
        const std::vector<core::SpeakerTurn> turns = done.get();
        hub->emit([&](AppSignals& signals) { Q_EMIT signals.live_analysis_ready(turns, dialog_id, job_id); });
    });
    set_status("Анализ голосов");
}

void LiveController::submit_recognition(const std::string& job_id, const core::AudioBatch& batch,
                                        std::int64_t dialog_id) {
    const auto future = submit_job(job_id, "live recognition", [&](recognition::TranscriptionService& service) {
        return service.submit(batch, dialog_id, job_id);
    });
    if (!future) return;
    future->add_done_callback([hub = hub_, dialog_id, job_id](const auto& done) {
        if (const std::exception_ptr error = done.error()) {
            report_failed_job(*hub, "live recognition", job_id, error);
            return;
        }
        const recognition::BatchTranscription output = done.get();
        hub->emit([&](AppSignals& signals) {
            Q_EMIT signals.transcription_ready(output, OptionalDialogId(dialog_id), job_id);
        });
    });
    set_status("Transcribing");
}

void LiveController::on_processing_failed(const std::string& job_id, const std::string& message) {
    // A job can be reported as failed more than once; after the first end the rest is ignored.
    if (job_id.empty() || peers_.pipeline.ignore_terminal_job(job_id)) return;
    // Jobs without live records are just marked as failed here. They hold no device slot, and no
    // message is raised for them.
    if (!holds_live_job(job_id)) {
        try {
            peers_.pipeline.mark_job_failed(job_id, message);
        } catch (const std::exception& error) {
            core::log_quietly(spdlog::level::err, "failed to mark job failed job_id=" + job_id + ": " + error.what());
        }
        return;
    }
    // A live job's failure reaches the user only while the job is still running.
    fail_live_job(job_id, message);
}

void LiveController::fail_live_job(const std::string& job_id, const std::string& message) {
    if (peers_.pipeline.ignore_terminal_job(job_id)) return;
    // The service is replaced before the job is finished: finishing frees the device's slot and
    // may submit the next batch at once, which would otherwise go to the broken pool.
    replace_broken_service(job_id);
    live_.live_batches_by_job.erase(job_id);
    // Marking and finishing are guarded separately, so an error while marking does not keep the
    // slot from being freed, and the user is told in either case.
    try {
        peers_.pipeline.mark_job_failed(job_id, message);
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, "failed to mark live job failed job_id=" + job_id + ": " + error.what());
    }
    try {
        peers_.pipeline.finish_processing_job(job_id);
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, "failed to finish live job job_id=" + job_id + ": " + error.what());
    }
    Q_EMIT context_.app_signals.transcription_failed(message);
}

void LiveController::replace_broken_service(const std::string& job_id) {
    const auto found = jobs_.find(job_id);
    if (found == jobs_.end() || !found->second.error) return;
    if (!holds_error<core::BrokenPoolError>(found->second.error())) return;
    // Example: three jobs of service A fail together. The first finds A still current and replaces
    // it with B; the other two still point to A, see B as current and return. A service already
    // destroyed locks to null, which never equals the current one.
    const std::shared_ptr<recognition::TranscriptionService> current = peers_.readiness.transcription_service();
    // Every job of the broken pool fails alike; the first one of the current service replaces it.
    if (!current || found->second.service.lock() != current) return;
    core::log_quietly(spdlog::level::err, "live recognition workers broke; replacing the live service");
    peers_.readiness.replace_transcription_service(true);
}

void LiveController::on_transcription_failed(const std::string& message) {
    if (context_.closing.load()) return;
    set_status("Transcription error");
    context_.popups.show_warning(message);
}

}  // namespace tindrel::ui
