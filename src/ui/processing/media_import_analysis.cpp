// A file's analysis becomes recognition work: the speaker plan first, the turns coalesced, the
// file's diarization recorded, one of the three recognition modes chosen and its units queued;
// and a failed attributed unit turns its file back into one unit per turn.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "core/logging.h"
#include "core/model_table.h"
#include "recognition/word_attribution.h"
#include "ui/processing/media_import_controller.h"
#include "ui/processing/media_temporary_audio.h"
#include "ui/processing/processing_pipeline.h"
#include "ui/window_constants.h"

namespace tindrel::ui {

namespace fs = std::filesystem;

namespace {

constexpr const char* COMMUNITY_DIARIZATION_BACKEND = "pyannote-community-1";

// Attributed chunks are available for any model when the build constant allows it, and otherwise
// only for models on the NeMo speech backend.
bool chunk_mode_offered(const std::string& model) {
    return ATTRIBUTED_CHUNKS_ENABLED ||
           core::transcription_model_spec(model).backend == core::TRANSCRIPTION_BACKEND_NEMO_SPEECH;
}

// Builds one unit per turn in order, numbered from 1: three turns give units 1 to 3, each with a
// total of 3. Each unit carries its own copy of the media item, so it stays usable after the
// import moves on to another file.
std::vector<MediaUnitPointer> per_turn_units(const MediaImportQueueItem& item, const std::vector<core::SpeakerTurn>& turns,
                                             std::int64_t file_index) {
    std::vector<MediaUnitPointer> units;
    units.reserve(turns.size());
    const auto total = static_cast<std::int64_t>(turns.size());
    for (std::int64_t index = 1; index <= total; ++index) {
        units.push_back(std::make_shared<const MediaTurnQueueItem>(
            MediaTurnQueueItem{.media_item = item,
                               .turn = turns[static_cast<std::size_t>(index - 1)],
                               .turn_index = index,
                               .total_turns = total,
                               .file_index = file_index}));
    }
    return units;
}

}  // namespace

// Turns a finished analysis into queued units. A result that is no longer wanted is dropped along
// with its temporary audio; otherwise the audio path is stored, the diarization recorded, a mode
// chosen and the units submitted.
void MediaImportController::on_media_analysis_ready(const MediaImportQueueItem& item,
                                                    const core::MediaFileAnalysis& analysis) {
    // The temporary audio came with the analysis and has not been stored yet, so this early exit
    // has to remove it itself.
    if (context_.closing.load()) {
        remove_temporary_audio_path(analysis.temporary_audio_path);
        return;
    }
    // Events already waiting are handled before the current item is read, because they may change
    // which file is current.
    peers_.pipeline.drain_processing_events();
    const auto& current = media_.media_import_current_item;
    // Analysis can arrive after the import has ended or moved to another file. Comparing job ids
    // keeps its turns out of the wrong file.
    if (!media_.importing_media || !current || current->job_id != item.job_id) {
        core::get_logger()->info("ignoring orphan media analysis job_id={}", item.job_id.value_or(""));
        remove_temporary_audio_path(analysis.temporary_audio_path);
        return;
    }
    const std::string job_id = current->job_id.value_or("");
    // Stored before the stop check, so finish_media_import already runs with the path recorded.
    media_.media_current_temp_audio_path = analysis.temporary_audio_path;
    for (const std::string& warning : analysis.warnings) media_.media_import_warnings.push_back(warning);
    if (media_.import_stop_requested) {
        finish_media_import(true);
        return;
    }

    const std::vector<core::SpeakerTurn> turns = peers_.pipeline.coalesce_speaker_turns(job_id, analysis.turns, true);

    try {
        const auto& assignments = peers_.pipeline.jobs().job_speaker_assignments;
        // A job without planned speakers is recorded with no assignments and is not treated as an
        // error.
        const auto planned = assignments.find(job_id);
        context_.repository.record_media_diarization(
            current->dialog_id, job_id, current->media_path.string(), item_name(*current), analysis.duration_seconds,
            analysis.diarization_backend, analysis.diarization_model_revision, analysis.speaker_activities,
            planned == assignments.end() ? std::nullopt : std::optional(planned->second));
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, "failed to record media diarization job_id=" + job_id + "\n" +
                                                  core::exception_trace(std::current_exception()));
        // For this backend an unsaved diarization ends the import, since going on could merge
        // phrases of different speakers. For other backends the failure is only logged and
        // recognition continues.
        if (analysis.diarization_backend == COMMUNITY_DIARIZATION_BACKEND) {
            const std::string reason =
                std::string("Не удалось сохранить данные диаризации Community-1. Импорт остановлен, чтобы не "
                            "объединить реплики разных говорящих: ") +
                error.what();
            media_.media_import_warnings.push_back(reason);
            // The stop flag and its reason are set before finish_media_import runs, so the import
            // ends as stopped with this explanation.
            media_.import_stop_requested = true;
            media_.media_import_stop_reason = reason;
            finish_media_import(true);
            context_.popups.show_warning(reason);
            return;
        }
    }

    // A negative duration counts as zero before it is used to choose the mode.
    const double duration = std::max(0.0, analysis.duration_seconds);
    media_.media_current_duration_seconds = duration;
    std::string mode(media_turn_mode::TURN);
    // The order sets the preference: the whole file first, then chunks if the model offers them,
    // and one unit per turn when neither fits.
    if (recognition::should_use_attributed_media(turns, duration)) {
        mode = media_turn_mode::ATTRIBUTED_FILE;
    } else if (chunk_mode_offered(file_model()) && recognition::should_use_attributed_chunks(turns, duration)) {
        mode = media_turn_mode::ATTRIBUTED_CHUNKS;
    }
    const bool attributed = mode != media_turn_mode::TURN;
    const auto turn_count = static_cast<std::int64_t>(turns.size());
    // Progress counts units, while telemetry counts turns. An attributed file with 12 turns
    // therefore has a total of 1 here but 12 planned turns below.
    media_.media_current_turn_total = attributed ? 1 : turn_count;
    media_.media_current_turn_done = 0;
    media_.media_telemetry_by_job[job_id].planned_turns = turn_count;
    core::get_logger()->info("media turns planned job_id={} file={} turns={}", job_id, item_name(*current),
                             turn_count);
    // A file without turns is completed with nothing submitted. This must come before the
    // attributed branch, because turns.front() needs at least one element.
    if (turns.empty()) {
        complete_current_media_file();
        return;
    }

    // Numbered from 1: with 2 files done, this is file 3.
    const std::int64_t file_index = media_.media_import_done_count + 1;
    const std::string name = item_name(*current);
    std::string detail;
    if (attributed) {
        // The whole file becomes a single unit. Its turn field holds only the first turn, while
        // attribution_turns holds the full list, from which fallback_attributed_job_to_turns
        // rebuilds the separate units if this one fails.
        media_.media_turn_queue = {std::make_shared<const MediaTurnQueueItem>(
            MediaTurnQueueItem{.media_item = *current,
                               .turn = turns.front(),
                               .turn_index = 1,
                               .total_turns = 1,
                               .file_index = file_index,
                               .mode = mode,
                               .attribution_turns = turns})};
        detail = name + (mode == media_turn_mode::ATTRIBUTED_FILE ? " · цельная запись" : " · контекстные блоки");
    } else {
        media_.media_turn_queue = per_turn_units(*current, turns, file_index);
        detail = name + " · " + std::to_string(turn_count) + " фрагментов";
        // The warning is given only when the model offers chunks and the recording is over the
        // length limit, so short files and other models switch to single turns without one.
        if (chunk_mode_offered(file_model()) && duration > recognition::MAX_ATTRIBUTED_MEDIA_SECONDS) {
            media_.media_import_warnings.push_back(
                name + ": длинная запись не содержит ссылок на исходное аудио; использую режим по репликам");
        }
    }
    show_transcription_progress(detail);
    submit_media_turns();
}

// Replaces a failed attributed unit with one unit per turn and starts submitting again. The
// counters restart because the unit total changes from 1 to the number of turns.
void MediaImportController::fallback_attributed_job_to_turns(const TurnKey& failed_key,
                                                             const MediaTurnQueueItem& failed_item,
                                                             const std::string& message, bool restart_transcription) {
    // Without the saved turns there is nothing to split the file into, so the import is stopped.
    if (failed_item.attribution_turns.empty()) {
        stop_import("Не удалось восстановить реплики для безопасного режима");
        finish_if_idle_after_stop();
        return;
    }
    media_.media_active_turns.clear();
    const auto count = static_cast<std::int64_t>(failed_item.attribution_turns.size());
    media_.media_current_turn_total = count;
    media_.media_current_turn_done = 0;
    media_.media_telemetry_by_job[failed_key.first].planned_turns = count;
    std::vector<MediaUnitPointer> units =
        per_turn_units(failed_item.media_item, failed_item.attribution_turns, failed_item.file_index);
    // The new units go ahead of what was already queued, so the failed file is worked through
    // first: 3 turns and 1 queued unit give a queue of 4.
    units.insert(units.end(), media_.media_turn_queue.begin(), media_.media_turn_queue.end());
    media_.media_turn_queue = std::move(units);
    // Not a reset of the adaptive state: the soft guard's warning stays given.
    media_.media_import_adaptive_limit = 1;
    // Together with the limit of 1, this makes the import prove itself again from a single unit at
    // a time. The target is not changed here.
    media_.media_import_last_stable_worker_limit = 1;
    media_.media_import_warmed_turn_slots = 0;
    core::log_quietly(spdlog::level::warn, "media attributed job falls back to turns job_id=" + failed_key.first +
                                               " mode=" + failed_item.mode + " turns=" + std::to_string(count) +
                                               " restart=" + (restart_transcription ? "true" : "false") +
                                               " message=" + message);
    set_status("Перехожу на безопасный режим: " + std::to_string(count) + " реплик");
    // The restart has to precede submit_media_turns, so the new units go to the restarted
    // transcription and not to the one that failed.
    if (restart_transcription) restart_transcription_after_memory_failure();
    reload_.refresh_transport_state();
    submit_media_turns();
}

}  // namespace tindrel::ui
