// Job ids, terminal jobs, the drain and dispatch of the services' events, the ends of jobs and
// the processing bar. The saving of turns in order is in turn_saving.cpp.
#include "ui/processing/processing_pipeline.h"

#include <exception>
#include <functional>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <QProgressBar>
#include <QTimer>

#include "core/logging.h"
#include "core/random_id.h"
#include "core/wall_clock.h"
#include "ui/processing/processing_bar_text.h"

namespace tindrel::ui {

namespace {

void log_info(const std::string& text) {
    core::log_quietly(spdlog::level::info, text);
}

void log_error(const std::string& text) {
    core::log_quietly(spdlog::level::err, text);
}

std::string error_text(const std::exception& error) {
    return error.what();
}

// What a dropped event is, for the log: its kind and, for a turn, its index; never its texts or
// voiceprints.
std::string event_description(const recognition::RecognitionEvent& event) {
    // The branches are chosen at compile time per alternative. The last one takes every type not
    // named above it, so a new event type would be logged as model load progress until it gets its
    // own branch.
    return std::visit(
        [](const auto& record) -> std::string {
            using Record = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<Record, core::ProcessingProgress>) {
                return "processing_progress stage=" + std::string(core::to_text(record.stage));
            } else if constexpr (std::is_same_v<Record, core::SpeakerAssignmentPlan>) {
                return "speaker_assignment_plan";
            } else if constexpr (std::is_same_v<Record, core::TranscribedTurnResult>) {
                return "transcribed_turn turn_index=" + std::to_string(record.turn_index);
            } else {
                return "model_load_progress";
            }
        },
        event);
}

// Copies the id out of the three event types that carry one. A model load event yields nullopt,
// which the drain's error log turns into an empty id.
std::optional<std::string> event_job_id(const recognition::RecognitionEvent& event) {
    if (const auto* progress = std::get_if<core::ProcessingProgress>(&event)) return progress->job_id;
    if (const auto* plan = std::get_if<core::SpeakerAssignmentPlan>(&event)) return plan->job_id;
    if (const auto* turn = std::get_if<core::TranscribedTurnResult>(&event)) return turn->job_id;
    return std::nullopt;
}

// Clears a flag when the scope ends, however it ends.
class FlagScope {
public:
    // The flag is raised here and lowered in the destructor, so an early return or an exception
    // cannot leave it set. The referenced flag must outlive the scope.
    explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& flag_;
};

}  // namespace

ProcessingPipeline::ProcessingPipeline(WindowContext& context, const OperationState& operation,
                                       const WindowWidgets& widgets, WindowReload& reload, TranscriptSink& sink,
                                       ProcessingSources& sources, JobOwners& owners, QTimer* processing_timer,
                                       QObject* parent)
    : QObject(parent),
      context_(context),
      operation_(operation),
      widgets_(widgets),
      reload_(reload),
      sink_(sink),
      sources_(sources),
      owners_(owners) {
    // The pipeline only listens to the timer; it neither keeps nor starts it. Passing `this` as
    // the context ends the connection when the pipeline is destroyed.
    connect(processing_timer, &QTimer::timeout, this, [this] { drain_processing_events(); });
}

std::string ProcessingPipeline::new_job_id(std::string_view prefix) {
    return std::string(prefix) + "-" + core::random_uuid_hex();
}

void ProcessingPipeline::remember_terminal_processing_job(const std::string& job_id) {
    jobs_.terminal_processing_jobs.remember(job_id);
}

bool ProcessingPipeline::ignore_terminal_job(const std::optional<std::string>& job_id) const {
    // Tested before the id, so while closing even a missing or empty id counts as terminal.
    // Otherwise such an id is never terminal.
    if (context_.closing.load()) return true;
    if (!job_id || job_id->empty()) return false;
    return jobs_.discarded_live_job_ids.contains(*job_id) || jobs_.terminal_processing_jobs.contains(*job_id);
}

// The id goes into two places because the terminal history is bounded and may evict it, whereas
// the discarded set keeps it until finish_processing_job erases it. forget_job touches neither, so
// the marks survive the last call.
void ProcessingPipeline::discard_live_job(const std::string& job_id) {
    jobs_.discarded_live_job_ids.insert(job_id);
    remember_terminal_processing_job(job_id);
    forget_job(job_id);
}

void ProcessingPipeline::record_job_dialog(const std::string& job_id, std::int64_t dialog_id) {
    jobs_.job_dialog_ids[job_id] = dialog_id;
}

void ProcessingPipeline::drain_processing_events() {
    // A popup of a save runs a nested event loop in which this timer fires again.
    if (draining_) return;
    const FlagScope draining(draining_);
    // Each source is drained in its own try block, so a failure in one costs only that source's
    // events. Transcription events already collected stay in the list when the media import drain
    // throws.
    try {
        sources_.drain_model_download_events();
    } catch (const std::exception& error) {
        log_error("failed to drain model download events: " + error_text(error));
    }
    std::vector<recognition::RecognitionEvent> events;
    try {
        events = sources_.drain_transcription_events();
    } catch (const std::exception& error) {
        log_error("failed to drain transcription events: " + error_text(error));
    }
    try {
        std::vector<recognition::RecognitionEvent> media = sources_.drain_media_import_events();
        // Media import events are placed behind the transcription events, and each source's own
        // order is kept.
        events.insert(events.end(), std::make_move_iterator(media.begin()), std::make_move_iterator(media.end()));
    } catch (const std::exception& error) {
        log_error("failed to drain media import events: " + error_text(error));
    }
    // The list is local, so a nested event loop cannot change it during the walk. These events
    // have already left their queues, so an exception is caught per event; letting it escape the
    // loop would lose all the events after it.
    for (const recognition::RecognitionEvent& event : events) {
        try {
            handle_processing_event(event);
        } catch (const std::exception& error) {
            log_error("failed to handle processing event job_id=" + event_job_id(event).value_or("") +
                      " event=" + event_description(event) + ": " + error_text(error));
        }
    }
    // set_job_progress does not redraw, so a whole batch of progress events costs one redraw here,
    // after the last event has been applied.
    if (!events.empty()) refresh_processing_progress();
}

void ProcessingPipeline::handle_processing_event(const recognition::RecognitionEvent& event) {
    // Handled before the terminal check because it has no job id; these records therefore still
    // reach the sources while the window closes.
    if (const auto* load = std::get_if<core::ModelLoadProgress>(&event)) {
        sources_.handle_model_load_progress(*load);
        return;
    }
    const std::optional<std::string> job_id = event_job_id(event);
    // One gate for progress, plans and turns alike: without it, a late event could create fresh
    // records for a job that forget_job has already cleared.
    if (job_id && ignore_terminal_job(job_id)) {
        log_info("ignoring event for terminal job_id=" + *job_id + " event=" + event_description(event));
        return;
    }
    if (const auto* progress = std::get_if<core::ProcessingProgress>(&event)) {
        set_job_progress(*progress);
        if (progress->kind == core::ProcessingKind::media_import) owners_.show_import_progress(*progress);
    } else if (const auto* plan = std::get_if<core::SpeakerAssignmentPlan>(&event)) {
        handle_speaker_plan(*plan);
    } else if (const auto* turn = std::get_if<core::TranscribedTurnResult>(&event)) {
        handle_transcribed_turn(*turn);
    }
}

void ProcessingPipeline::handle_speaker_plan(const core::SpeakerAssignmentPlan& plan) {
    const std::string& job_id = plan.job_id;
    // The assignments are stored before the held turns are replayed, since an entry is what marks
    // the plan as made. If planning throws, nothing is stored and the held turns stay pending, so
    // a later plan of the job can try again.
    if (!jobs_.job_speaker_assignments.contains(job_id)) {
        const core::SpeakerClusterPlan planned = context_.repository.plan_speaker_clusters(
            plan.cluster_results, plan.dialog_id, plan.kind == core::ProcessingKind::media_import);
        jobs_.job_speaker_assignments[job_id] = planned.assignments;
        jobs_.job_provisional_speaker_clusters[job_id] = planned.provisional_cluster_ids;
    }
    // A second plan of the job plans nothing but still releases what waited for the first.
    std::vector<core::TranscribedTurnResult> held;
    if (const auto found = jobs_.pending_turn_results.find(job_id); found != jobs_.pending_turn_results.end()) {
        // The turns are moved out and their entry erased before the replay. Handling a turn may
        // open a popup, and forget_job, run from there, erases this very entry; a loop over the
        // stored vector would then read freed memory.
        held = std::move(found->second);
        jobs_.pending_turn_results.erase(found);
    }
    for (const core::TranscribedTurnResult& turn : held) handle_transcribed_turn(turn);
}

// An update replaces the progress but keeps the job's entry number, so frequent updates do not
// change its place in a tie. The first job gets 0 and the next 1; a job that was forgotten and
// comes back gets a new, higher number.
void ProcessingPipeline::set_job_progress(const core::ProcessingProgress& progress) {
    const auto found = jobs_.processing_jobs.find(progress.job_id);
    if (found != jobs_.processing_jobs.end()) {
        found->second.progress = progress;
    } else {
        jobs_.processing_jobs[progress.job_id] = {progress, jobs_.processing_jobs_entered++};
    }
}

// Stores a made-up final record, 1 of 1 units and 100 percent. The job stays in processing_jobs
// with the failed stage, which the bar skips; this method neither remembers it as terminal nor
// releases it at its owner.
void ProcessingPipeline::mark_job_failed(const std::string& job_id, const std::string& message) {
    core::ProcessingProgress failed{
        .job_id = job_id,
        .kind = core::ProcessingKind::live_batch,
        .stage = core::ProcessingStage::failed,
        .completed_units = 1,
        .total_units = 1,
        .percent = 100,
        .label = job_id,
        .detail = message,
        .updated_at = core::wall_clock_seconds(),
    };
    // The kind and label of an existing entry are kept, so a failed import stays a media import
    // and clear_processing_jobs can still select it by kind. A job without an entry counts as a
    // live batch labelled with its id.
    if (const auto found = jobs_.processing_jobs.find(job_id); found != jobs_.processing_jobs.end()) {
        failed.kind = found->second.progress.kind;
        failed.label = found->second.progress.label;
    }
    set_job_progress(failed);
    // A failed cleanup is only logged, so the bar is still redrawn without the failed job.
    try {
        context_.repository.cleanup_orphan_default_speakers();
    } catch (const std::exception& error) {
        log_error("failed to clean orphan speakers for job_id=" + job_id + ": " + error_text(error));
    }
    refresh_processing_progress();
}

// The order matters. The id is remembered first, so later events are ignored from here on; then
// the owner releases the job and the pipeline's records go. The callback from the owner waits
// until the end, when no trace of the old job is left in those records.
void ProcessingPipeline::finish_processing_job(const std::string& job_id) {
    remember_terminal_processing_job(job_id);
    // The history now holds the id, so the entry in the unbounded discarded set is no longer
    // needed.
    jobs_.discarded_live_job_ids.erase(job_id);
    const std::function<void()> complete_envelope = owners_.release_job(job_id, true);
    forget_job(job_id);
    try {
        context_.repository.cleanup_orphan_default_speakers();
    } catch (const std::exception& error) {
        log_error("failed to clean orphan speakers for job_id=" + job_id + ": " + error_text(error));
    }
    // Cleanup and redraw each catch their own exceptions; otherwise one of them could skip the
    // callback below and the device's slot would stay taken.
    try {
        refresh_processing_progress();
    } catch (const std::exception& error) {
        log_error("failed to refresh processing progress for job_id=" + job_id + ": " + error_text(error));
    }
    // Frees the device's slot, which may submit its next batch.
    if (complete_envelope) complete_envelope();
}

void ProcessingPipeline::clear_processing_jobs(std::optional<core::ProcessingKind> kind) {
    // The ids are copied first because forget_job erases from the map being walked, which would
    // invalidate the loop's iterator and the key reference. Only jobs with a progress entry are
    // found, even when no kind is given.
    std::vector<std::string> cleared;
    for (const auto& [job_id, entry] : jobs_.processing_jobs) {
        if (!kind || entry.progress.kind == *kind) cleared.push_back(job_id);
    }
    for (const std::string& job_id : cleared) {
        // Unlike finish_processing_job, this passes false and drops the returned callback, and the
        // id does not enter the terminal history.
        owners_.release_job(job_id, false);
        forget_job(job_id);
    }
    refresh_processing_progress();
}

// Erasing an absent key does nothing, so this works for a job at any point of its life. A new
// per-job record in ProcessingJobsState must be erased here too, or it outlives its job.
void ProcessingPipeline::forget_job(const std::string& job_id) {
    jobs_.processing_jobs.erase(job_id);
    jobs_.job_dialog_ids.erase(job_id);
    jobs_.job_speaker_assignments.erase(job_id);
    jobs_.job_provisional_speaker_clusters.erase(job_id);
    jobs_.pending_turn_results.erase(job_id);
    jobs_.ordered_turn_results.erase(job_id);
    jobs_.ordered_turn_terminal.erase(job_id);
    jobs_.next_turn_index_by_job.erase(job_id);
    jobs_.streamed_job_ids.erase(job_id);
    // The keys sort by job id, then by turn index, so a job's keys are adjacent and the smallest
    // possible index finds the first. With (a,5), (b,0), (b,1), (c,0), forgetting b erases the two
    // in the middle; a job without keys gives an empty range.
    const auto first = jobs_.inserted_turn_keys.lower_bound({job_id, std::numeric_limits<std::int64_t>::min()});
    auto last = first;
    while (last != jobs_.inserted_turn_keys.end() && last->first == job_id) ++last;
    jobs_.inserted_turn_keys.erase(first, last);
    // The mark is set only while a flush of this job is under way, so no mark is left behind for a
    // job that nobody is flushing.
    if (flushing_jobs_.contains(job_id)) forgotten_while_flushing_.insert(job_id);
}

// One record is enough: a job may have a dialog or an import item before its first progress
// arrives.
bool ProcessingPipeline::known_job(const std::string& job_id) const {
    return jobs_.job_dialog_ids.contains(job_id) || owners_.has_import_item(job_id) ||
           jobs_.processing_jobs.contains(job_id);
}

void ProcessingPipeline::refresh_processing_progress() {
    // The bar belongs to the model load for now, so its value and text are left alone.
    if (sources_.model_load_running()) return;
    QProgressBar* bar = widgets_.processing_progress;
    const bool importing = operation_.importing_media();
    const core::ProcessingKind preferred =
        importing ? core::ProcessingKind::media_import : core::ProcessingKind::live_batch;
    // Two candidates are tracked in one pass: the best of all active jobs and the best of the
    // preferred kind. The pointers refer to map entries, so the map must not change before the
    // text is built.
    const JobProgressEntry* shown = nullptr;
    const JobProgressEntry* shown_preferred = nullptr;
    std::int64_t active_preferred = 0;
    // The latest update wins; on a tie the job that entered first.
    const auto later = [](const JobProgressEntry* current, const JobProgressEntry& candidate) {
        if (current == nullptr) return true;
        if (candidate.progress.updated_at != current->progress.updated_at) {
            return candidate.progress.updated_at > current->progress.updated_at;
        }
        // Equal times are settled by the lower entry number, so the bar does not depend on the
        // map's order by job id.
        return candidate.entered < current->entered;
    };
    for (const auto& [job_id, entry] : jobs_.processing_jobs) {
        const core::ProcessingStage stage = entry.progress.stage;
        if (stage == core::ProcessingStage::done || stage == core::ProcessingStage::failed) continue;
        if (later(shown, entry)) shown = &entry;
        if (entry.progress.kind == preferred) {
            ++active_preferred;
            if (later(shown_preferred, entry)) shown_preferred = &entry;
        }
    }
    // Done and failed jobs were skipped, so a map holding nothing else also shows the idle text.
    if (shown == nullptr) {
        bar->setValue(0);
        bar->setFormat(context_.t("Обработка: idle"));
        return;
    }
    // The preferred kind wins even over a newer job of the other kind. When not importing, live
    // batches updated at 10 and 12 and an import updated at 15 show the batch of 12 with a queue
    // of 2.
    if (shown_preferred != nullptr) shown = shown_preferred;
    std::optional<ImportWorkers> workers;
    std::int64_t queue_count = active_preferred;
    if (importing) {
        // During an import the owner's count replaces the number of active preferred jobs found
        // above.
        queue_count = owners_.import_queue_count();
        workers = ImportWorkers{owners_.import_worker_limit(), owners_.import_target_workers()};
    }
    bar->setValue(shown->progress.progress_percent());
    bar->setFormat(context_.t(processing_bar_text(shown->progress, queue_count, workers)));
}

}  // namespace tindrel::ui
