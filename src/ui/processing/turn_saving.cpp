// The saving of transcribed turns: accepted once per (job, turn), held until the job's speaker
// plan exists, saved strictly in turn order, each in the dialog its event names.
#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "core/logging.h"
#include "core/wall_clock.h"
#include "ui/processing/processing_pipeline.h"

namespace tindrel::ui {

namespace {

void log_info(const std::string& text) {
    core::log_quietly(spdlog::level::info, text);
}

// Runs `done` when the scope ends, however it ends.
template <typename F>
class AtExit {
public:
    explicit AtExit(F done) : done_(std::move(done)) {}
    ~AtExit() { done_(); }
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;

private:
    F done_;
};

}  // namespace

void ProcessingPipeline::handle_transcribed_turn(const core::TranscribedTurnResult& event) {
    const std::string& job_id = event.job_id;
    if (ignore_terminal_job(job_id)) {
        log_info("ignoring late transcribed turn for terminal job_id=" + job_id);
        return;
    }
    if (!job_id.empty() && !known_job(job_id)) {
        log_info("ignoring late transcribed turn for finished job_id=" + job_id);
        return;
    }
    if (event.result.local_cluster_id && !jobs_.job_speaker_assignments.contains(job_id)) {
        jobs_.pending_turn_results[job_id].push_back(event);
        return;
    }
    jobs_.streamed_job_ids.insert(job_id);
    // The first arrival of a turn wins: a per-turn job both streams its turn and returns it.
    if (jobs_.inserted_turn_keys.contains({job_id, event.turn_index})) return;
    auto& buffered = jobs_.ordered_turn_results[job_id];
    if (buffered.contains(event.turn_index)) return;
    buffered.emplace(event.turn_index, event);
    flush_ordered_turn_results(job_id);
}

void ProcessingPipeline::mark_turn_terminal(const std::string& job_id, std::int64_t turn_index,
                                            std::int64_t /*total_turns*/) {
    jobs_.ordered_turn_terminal[job_id].insert(turn_index);
    jobs_.inserted_turn_keys.insert({job_id, turn_index});
    flush_ordered_turn_results(job_id);
}

void ProcessingPipeline::flush_ordered_turn_results(const std::string& job_id) {
    // A flush of this job is already under way further up, waiting in a popup: it picks up what
    // arrived meanwhile.
    if (flushing_jobs_.contains(job_id)) return;
    flushing_jobs_.insert(job_id);
    const AtExit done([this, job_id] {
        flushing_jobs_.erase(job_id);
        forgotten_while_flushing_.erase(job_id);
    });
    const auto next = jobs_.next_turn_index_by_job.find(job_id);
    std::int64_t index = next != jobs_.next_turn_index_by_job.end() ? next->second : 1;
    // Every record is looked up afresh: a popup of a save may have changed any of them.
    while (!forgotten_while_flushing_.contains(job_id)) {
        if (const auto terminal = jobs_.ordered_turn_terminal.find(job_id);
            terminal != jobs_.ordered_turn_terminal.end() && terminal->second.erase(index) > 0) {
            if (terminal->second.empty()) jobs_.ordered_turn_terminal.erase(terminal);
            jobs_.next_turn_index_by_job[job_id] = ++index;
            continue;
        }
        const auto buffer = jobs_.ordered_turn_results.find(job_id);
        if (buffer == jobs_.ordered_turn_results.end()) break;
        const auto found = buffer->second.find(index);
        if (found == buffer->second.end()) break;
        const core::TranscribedTurnResult event = std::move(found->second);
        buffer->second.erase(found);
        if (buffer->second.empty()) jobs_.ordered_turn_results.erase(buffer);
        jobs_.next_turn_index_by_job[job_id] = ++index;
        insert_transcribed_turn(event);
    }
}

bool ProcessingPipeline::insert_transcribed_turn(const core::TranscribedTurnResult& event) {
    const std::string& job_id = event.job_id;
    const TurnKey key{job_id, event.turn_index};
    if (jobs_.inserted_turn_keys.contains(key)) return false;
    if (event.result.text.empty()) {
        jobs_.inserted_turn_keys.insert(key);
        return false;
    }
    store::TranscriptRepository& repository = context_.repository;
    const std::optional<std::int64_t> cluster = event.result.local_cluster_id;
    std::optional<std::int64_t> speaker = event.result.assigned_speaker_id;
    bool made_speaker = false;
    core::Utterance stored;
    try {
        if (cluster) {
            speaker.reset();
            store::ClusterAssignments& assignments = jobs_.job_speaker_assignments[job_id];
            if (const auto assigned = assignments.find(*cluster); assigned != assignments.end()) {
                speaker = assigned->second;
            }
            std::set<std::int64_t>& provisional = jobs_.job_provisional_speaker_clusters[job_id];
            if (!speaker && provisional.contains(*cluster)) {
                // Every later turn of the cluster shares the speaker made for its first one.
                speaker = repository.create_speaker();
                made_speaker = true;
                assignments[*cluster] = speaker;
                provisional.erase(*cluster);
            }
            repository.assign_recording_speaker(job_id, *cluster, speaker);
        }
        core::TranscriptionResult result = event.result;
        result.assigned_speaker_id = speaker;
        // A job that failed to save an earlier turn stays failed: its owner reports the failure
        // when it ends the job, which a later "saving" entry would hide.
        if (const auto entry = jobs_.processing_jobs.find(job_id);
            entry != jobs_.processing_jobs.end() && entry->second.progress.stage != core::ProcessingStage::failed) {
            const core::ProcessingProgress& previous = entry->second.progress;
            set_job_progress({
                .job_id = job_id,
                .kind = previous.kind,
                .stage = core::ProcessingStage::saving,
                .completed_units = event.turn_index,
                .total_units = event.total_turns,
                .percent = std::max<std::int64_t>(previous.progress_percent(), 95),
                .label = previous.label,
                .detail = std::to_string(event.turn_index) + "/" + std::to_string(event.total_turns),
                .updated_at = core::wall_clock_seconds(),
            });
            refresh_processing_progress();
        }
        stored = repository.insert_assigned_result(result, event.dialog_id, speaker, false);
    } catch (const std::exception& error) {
        const std::string message = error.what();
        core::log_quietly(spdlog::level::err, "failed to save transcribed turn job_id=" + job_id +
                                                  " turn_index=" + std::to_string(event.turn_index) + ": " +
                                                  message);
        if (made_speaker) {
            // The speaker made for this turn would be left without utterances and removed as an
            // orphan while the plan still named it: the cluster waits for a speaker again.
            jobs_.job_speaker_assignments[job_id].erase(*cluster);
            jobs_.job_provisional_speaker_clusters[job_id].insert(*cluster);
            try {
                repository.assign_recording_speaker(job_id, *cluster, std::nullopt);
            } catch (const std::exception& undo) {
                core::log_quietly(spdlog::level::err, "failed to undo the recording speaker of job_id=" + job_id +
                                                          ": " + undo.what());
            }
        }
        jobs_.inserted_turn_keys.insert(key);
        mark_job_failed(job_id, message);
        // Last: its nested event loop may run anything.
        context_.popups.show_warning(message);
        return false;
    }
    jobs_.inserted_turn_keys.insert(key);
    std::optional<std::int64_t> saved_turns = owners_.count_saved_turn(job_id);
    if (sink_.shown_dialog_id() == event.dialog_id) {
        sink_.show_stored_utterance(stored);
        sink_.scroll_to_bottom();
    }
    if (!saved_turns || *saved_turns % 10 == 0) reload_.load_dialogs(sink_.shown_dialog_id(), false);
    // During the live drain its own text ("Останавливаю захват…", "Завершаю live-очередь: N")
    // stands: the import text would name an import that is not running.
    if (operation_.listening()) {
        context_.status_line.set_status("Прослушивание");
    } else if (!operation_.live_stopping()) {
        context_.status_line.set_status("Импорт идет");
    }
    return true;
}

}  // namespace tindrel::ui
