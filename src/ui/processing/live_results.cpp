// The results of live jobs on the window's thread: a microphone result (normally stored already
// by the pipeline from the event queue), and a system-output batch's turns, coalesced, recognised
// with word attribution and stored with their speakers.
#include <algorithm>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "core/logging.h"
#include "recognition/transcription_service.h"
#include "ui/processing/live_controller.h"
#include "ui/processing/live_job_submission.h"
#include "ui/processing/processing_pipeline.h"

namespace tindrel::ui {

namespace {

// Results with an empty text are neither stored nor counted, so a batch without recognised words
// ends as a normal job and not as a failure.
std::vector<core::TranscriptionResult> with_text(std::vector<core::TranscriptionResult> results) {
    std::erase_if(results, [](const core::TranscriptionResult& result) { return result.text.empty(); });
    return results;
}

// A single result becomes a list of one, so the caller treats both forms alike.
std::vector<core::TranscriptionResult> results_of(const TranscriptionOutput& output) {
    if (const auto* one = std::get_if<core::TranscriptionResult>(&output)) return {*one};
    return std::get<std::vector<core::TranscriptionResult>>(output);
}

}  // namespace

void LiveController::show_idle_status() {
    // The drain shows its own progress until its final status.
    if (live_.live_stopping) return;
    set_status(live_.listening ? "Прослушивание" : "Ожидание");
}

void LiveController::finish_job_with_status(const std::string& job_id) {
    // First: finishing the job may end the drain, whose final status stays.
    show_idle_status();
    peers_.pipeline.finish_processing_job(job_id);
}

void LiveController::on_transcription_ready(const TranscriptionOutput& output, const OptionalDialogId& dialog_id,
                                            const std::string& job_id) {
    ProcessingPipeline& pipeline = peers_.pipeline;
    // Each way out below has to end the job, through finish_job_with_status, finish_processing_job
    // or fail_live_job, unless it has already ended or is unknown to this window. A job left open
    // would keep its device's slot.
    if (pipeline.ignore_terminal_job(job_id)) return;
    // Read before the events are drained, because handling them may release the job's envelope.
    const bool live = live_.live_envelopes_by_job.contains(job_id);
    try {
        // The queued events come first: they may already hold this job's results or its failure,
        // and the checks below on the stage and on streamed_job_ids rely on them having been
        // handled. Without the drain a result still in the queue could be stored twice.
        pipeline.drain_processing_events();
        // The drain's popups may have ended the job meanwhile.
        if (pipeline.ignore_terminal_job(job_id)) return;
        const auto entry = pipeline.jobs().processing_jobs.find(job_id);
        if (!holds_live_job(job_id) && entry == pipeline.jobs().processing_jobs.end()) {
            // No job of this window: nothing to store it into and nobody to tell.
            core::log_quietly(spdlog::level::warn, "dropping the result of an unknown job job_id=" + job_id);
            return;
        }
        if (live && entry != pipeline.jobs().processing_jobs.end() &&
            entry->second.progress.stage == core::ProcessingStage::failed) {
            const std::string detail = entry->second.progress.detail.value_or("");
            // The error text has to stay visible, so the job is finished directly and not through
            // finish_job_with_status, which would put the idle status over it.
            set_status("Ошибка сохранения live: " + (detail.empty() ? "Live transcription could not be saved." : detail));
            pipeline.finish_processing_job(job_id);
            return;
        }
        // The pipeline has already stored what this job streamed; storing the output again would
        // duplicate the utterances.
        if (pipeline.jobs().streamed_job_ids.contains(job_id)) {
            finish_job_with_status(job_id);
            return;
        }
        const std::vector<core::TranscriptionResult> results = with_text(results_of(output));
        if (results.empty()) {
            finish_job_with_status(job_id);
            return;
        }
        const std::optional<std::int64_t> dialog = dialog_id ? dialog_id : live_.live_dialog_id;
        // Thrown to reach the handler below, which fails the job and so frees the slot and tells
        // the user.
        if (!dialog) throw std::runtime_error("Live dialog was closed before results were saved.");
        bool clustered = false;
        // A lone result without a cluster is inserted as a plain utterance; several results, or a
        // single one that carries a cluster, go through the media insert.
        for (const core::TranscriptionResult& result : results) clustered = clustered || result.local_cluster_id;
        store_results(job_id, *dialog, results, results.size() > 1 || clustered);
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, "failed to save live transcription job_id=" + job_id + ": " +
                                                  error.what());
        fail_live_job(job_id, error.what());
    }
}

void LiveController::on_live_analysis_ready(const SpeakerTurns& turns, const OptionalDialogId& dialog_id,
                                            const std::string& job_id) {
    ProcessingPipeline& pipeline = peers_.pipeline;
    // The second step of a system-output job: its turns are merged and sent on for recognition
    // together with the audio submit_live_batch kept. When the job has ended in the meantime, that
    // audio is let go here.
    if (pipeline.ignore_terminal_job(job_id)) {
        live_.live_batches_by_job.erase(job_id);
        return;
    }
    std::vector<core::SpeakerTurn> coalesced;
    try {
        pipeline.drain_processing_events();
        if (pipeline.ignore_terminal_job(job_id)) return;
        coalesced = pipeline.coalesce_speaker_turns(job_id, turns, false);
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, "failed to coalesce live turns job_id=" + job_id + ": " + error.what());
        fail_live_job(job_id, error.what());
        return;
    }
    // No turns left means there is nothing to recognise, so the job ends normally with nothing
    // stored.
    if (coalesced.empty()) {
        live_.live_batches_by_job.erase(job_id);
        finish_job_with_status(job_id);
        return;
    }
    // Without the kept audio the turns cannot be recognised locally, and the job is failed instead
    // of ending silently with no text.
    const auto batch = live_.live_batches_by_job.find(job_id);
    if (batch == live_.live_batches_by_job.end()) {
        fail_live_job(job_id, "Исходный live-batch не найден; результат не сохранён.");
        return;
    }
    const std::optional<std::int64_t> dialog = dialog_id ? dialog_id : live_.live_dialog_id;
    if (!dialog) {
        fail_live_job(job_id, "Live dialog was closed before results were saved.");
        return;
    }
    if (routes_to_cloud()) {
        // The cloud call gets the merged turns alone; the audio stays under the job id in
        // live_batches_by_job until the job's answer or failure removes it.
        recognition_->submit_cloud_transcription("live_attributed", *dialog, job_id, coalesced, "live_batch");
        return;
    }
    // A copy, because a submit that raises runs fail_live_job, which erases the map entry this
    // iterator points to while the call is still under way.
    const core::AudioBatch kept = batch->second;
    submit_attributed(job_id, kept, coalesced, *dialog);
}

void LiveController::submit_attributed(const std::string& job_id, const core::AudioBatch& batch,
                                       const std::vector<core::SpeakerTurn>& turns, std::int64_t dialog_id) {
    // Needs at least one turn; on_live_analysis_ready ends the job before this when merging leaves
    // none.
    const std::string label = "remote: " + (turns.front().device_name ? *turns.front().device_name : std::string("audio"));
    const auto future = submit_job(job_id, "live attributed recognition", [&](recognition::TranscriptionService& service) {
        return service.submit_live_attributed(batch, turns, dialog_id, job_id, label);
    });
    if (!future) return;
    // Unlike the other two live jobs, a failure travels by the same signal as the results, with
    // the results absent, so on_live_attributed_ready handles both outcomes in one place.
    future->add_done_callback([hub = hub_, job_id](const auto& done) {
        if (const std::exception_ptr error = done.error()) {
            core::log_quietly(spdlog::level::warn, "live attributed recognition failed job_id=" + job_id + "\n" +
                                                       core::exception_trace(error));
            const std::string message = core::exception_message(error);
            hub->emit([&](AppSignals& signals) {
                Q_EMIT signals.live_attributed_ready(job_id, std::nullopt, OptionalText(message));
            });
            return;
        }
        const std::vector<core::TranscriptionResult> results = done.get();
        hub->emit([&](AppSignals& signals) {
            Q_EMIT signals.live_attributed_ready(job_id, OptionalResults(results), std::nullopt);
        });
    });
    set_status("Transcribing");
}

void LiveController::on_live_attributed_ready(const std::string& job_id, const OptionalResults& results,
                                              const OptionalText& error) {
    ProcessingPipeline& pipeline = peers_.pipeline;
    // Comes before the check for an ended job, so a late answer still releases the audio. Nothing
    // below needs it.
    live_.live_batches_by_job.erase(job_id);
    if (pipeline.ignore_terminal_job(job_id)) return;
    if (error || !results) {
        // An empty error text is replaced by a general one, so the warning shown to the user is
        // not blank.
        fail_live_job(job_id, error && !error->empty() ? *error : std::string("Live transcription failed."));
        return;
    }
    try {
        std::vector<core::TranscriptionResult> kept = with_text(*results);
        // The signal carries no dialog id, so the one recorded when the batch was submitted is
        // used; a job whose record is gone cannot be stored.
        const auto dialog = pipeline.jobs().job_dialog_ids.find(job_id);
        if (dialog == pipeline.jobs().job_dialog_ids.end()) {
            throw std::runtime_error("Live dialog was closed before results were saved.");
        }
        const std::int64_t dialog_id = dialog->second;
        // The job's plan names the stored speaker of a cluster; a cluster it leaves open keeps the
        // result's own assignment.
        if (const auto plan = pipeline.jobs().job_speaker_assignments.find(job_id);
            plan != pipeline.jobs().job_speaker_assignments.end()) {
            for (core::TranscriptionResult& result : kept) {
                // With a plan that maps cluster A to speaker 7 and cluster B to nobody, A's
                // results get speaker 7, while B's results and those without a cluster stay as
                // they came.
                if (!result.local_cluster_id) continue;
                const auto assigned = plan->second.find(*result.local_cluster_id);
                if (assigned != plan->second.end() && assigned->second) result.assigned_speaker_id = assigned->second;
            }
        }
        const auto n = static_cast<std::int64_t>(kept.size());
        if (const auto entry = pipeline.jobs().processing_jobs.find(job_id);
            entry != pipeline.jobs().processing_jobs.end() && n > 0) {
            // Works on a copy of the job's progress and passes it to the pipeline to show. Three
            // results read "3/3"; a computed percentage of 40 is raised to 95, while 98 stays.
            core::ProcessingProgress saving = entry->second.progress;
            saving.stage = core::ProcessingStage::saving;
            saving.completed_units = n;
            saving.total_units = n;
            saving.percent = std::max<std::int64_t>(saving.progress_percent(), 95);
            saving.detail = std::to_string(n) + "/" + std::to_string(n);
            pipeline.show_job_progress(saving);
        }
        // Reached when all texts were empty; the progress step above is skipped in that case too.
        if (kept.empty()) {
            finish_job_with_status(job_id);
            return;
        }
        store_results(job_id, dialog_id, kept, true);
    } catch (const std::exception& failure) {
        core::log_quietly(spdlog::level::err, "failed to save live attributed results job_id=" + job_id + ": " +
                                                  failure.what());
        fail_live_job(job_id, failure.what());
    }
}

void LiveController::store_results(const std::string& job_id, std::int64_t dialog_id,
                                   const std::vector<core::TranscriptionResult>& results, bool as_media_results) {
    // The plain insert reads the first result, so the list must not be empty; both callers end the
    // job earlier when nothing is left. What the repository raises reaches their handlers, which
    // fail the job.
    store::TranscriptRepository& repository = context_.repository;
    const std::vector<core::Utterance> stored =
        as_media_results ? repository.insert_media_results(results, dialog_id, false, true)
                         : std::vector<core::Utterance>{repository.insert(results.front(), dialog_id)};
    // The user may be looking at another dialog by now. The utterances are stored either way, but
    // appended to the view only when it shows their dialog.
    if (peers_.sink.shown_dialog_id() == dialog_id) {
        for (const core::Utterance& utterance : stored) peers_.sink.show_stored_utterance(utterance);
        if (!stored.empty()) peers_.sink.scroll_to_bottom();
    }
    reload_.load_dialogs(peers_.sink.shown_dialog_id(), false);
    reload_.load_speakers();
    // Last, because finishing may start the device's next batch or end the drain, and by then this
    // batch is stored and the lists are reloaded.
    finish_job_with_status(job_id);
}

}  // namespace tindrel::ui
