/*
 * Runs one job over a live batch or a single turn and reports its progress, plan and result
 * through the context's event sink. A batch that is not remote becomes one turn. A remote batch
 * goes through the speaker analyzer first, and an empty analysis falls back to one turn spanning
 * the whole batch. The two batch entry points share these helpers: one recognises the turns, the
 * other returns them unrecognised. In the remote paths the assignment plan goes out once the turn
 * list is final, and before recognition starts where there is any.
 */
#include "recognition/recognition_jobs.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

#include "core/logging.h"
#include "recognition/job_events.h"
#include "recognition/model_loading.h"
#include "recognition/turn_recognition.h"
#include "recognition/turn_results.h"
#include "speakers/speaker_turn_analyzer.h"
#include "speakers/turn_coalescer.h"
#include "speakers/voiceprint.h"

namespace tindrel::recognition {

namespace {

std::string job_id_text(const RecognitionJobContext& context) {
    return context.job_id.value_or("none");
}

// Both batch jobs build their progress here, so their events carry the same kind and label for the
// same batch.
JobProgress live_progress(const core::AudioBatch& batch, const RecognitionJobContext& context) {
    return JobProgress{context.events, context.job_id, core::ProcessingKind::live_batch, batch_label(batch)};
}

// The batch as one turn, with its own voice and cluster.
core::SpeakerTurn batch_turn(const core::AudioBatch& batch) {
    return core::SpeakerTurn{
        .source = batch.source,
        .started_at = batch.started_at,
        .ended_at = batch.ended_at,
        .sample_rate = batch.sample_rate,
        .pcm_bytes = batch.pcm_bytes,
        .device_name = batch.device_name,
        .speaker_voiceprint = batch.speaker_voiceprint,
        .local_cluster_id = batch.local_cluster_id,
    };
}

// A remote batch in which no speaker turn was found is heard as one turn of its own voice.
core::SpeakerTurn whole_remote_batch_turn(const core::AudioBatch& batch) {
    core::SpeakerTurn turn = batch_turn(batch);
    turn.source = core::Source::remote;
    // A voiceprint the batch already carries is kept; extraction from the PCM runs just for a
    // batch without one.
    if (!turn.speaker_voiceprint) turn.speaker_voiceprint = speakers::extract_voiceprint(batch.pcm_bytes, batch.sample_rate);
    return turn;
}

double batch_seconds(const core::AudioBatch& batch) {
    // An end before the start gives 0 rather than a negative length.
    return std::max(0.0, batch.ended_at - batch.started_at);
}

// The remote batch cut into turns by a default analyzer, its progress relayed in the live bands.
std::vector<core::SpeakerTurn> analyze_remote_batch(const core::AudioBatch& batch, const JobProgress& progress) {
    // Reported before the analyzer runs, so the scan stage shows at 0 percent even if the
    // analyzer's first report is late.
    progress.emit(core::ProcessingStage::speech_scan, 0, 1, 0);
    // The relay holds progress by reference, so it must not be called after this function's caller
    // has let that object go.
    const speakers::SpeakerTurnProgress relay = [&progress](const std::string& stage, std::int64_t completed,
                                                            std::optional<std::int64_t> total,
                                                            const std::optional<std::string>& detail) {
        core::ProcessingStage known;
        try {
            known = core::processing_stage_from_text(stage);
        } catch (const std::invalid_argument&) {
            // Returning here drops that one report and lets the analysis go on; an exception
            // leaving the relay would pass into the analyzer.
            return;  // a stage the window has no name for is not shown
        }
        progress.emit(known, completed, total, analysis_percent(stage, completed, total, false), detail);
    };
    return speakers::SpeakerTurnAnalyzer().analyze(batch.pcm_bytes, batch.sample_rate, batch.source, batch.started_at,
                                                   batch.device_name, relay);
}

}  // namespace

BatchTranscription transcribe_batch(const core::AudioBatch& batch, const RecognitionJobContext& context) {
    const JobProgress progress = live_progress(batch, context);
    core::log_quietly(spdlog::level::info,
                      "transcribe_batch started job_id=" + job_id_text(context) + " label=" + progress.label);
    const TurnListPlace place{.kind = progress.kind, .label = progress.label};
    // Taking element 0 makes the variant hold a single result, which is how a caller tells this
    // case from the remote list of results.
    if (batch.source != core::Source::remote) return transcribe_turns({batch_turn(batch)}, context, place).at(0);

    // The analyzer's turns are coalesced before the emptiness test, so the fallback turn also
    // covers a list that ends up empty after coalescing. analyze_batch_job returns its turns
    // without this step.
    std::vector<core::SpeakerTurn> turns = speakers::SpeakerTurnCoalescer().coalesce(analyze_remote_batch(batch, progress));
    if (turns.empty()) turns.push_back(whole_remote_batch_turn(batch));
    emit_assignment_plan(context.events, context.job_id, context.dialog_id, progress.kind, turns);
    return transcribe_turns(turns, context, place);
}

std::vector<core::SpeakerTurn> analyze_batch_job(const core::AudioBatch& batch, const RecognitionJobContext& context) {
    const JobProgress progress = live_progress(batch, context);
    core::log_quietly(spdlog::level::info,
                      "analyze_batch started job_id=" + job_id_text(context) + " label=" + progress.label);
    if (batch.source != core::Source::remote) {
        core::SpeakerTurn turn = batch_turn(batch);
        // No analyzer measured speech in this turn, so the whole span of the batch counts as
        // speech. The remote fallback below does the same.
        turn.speech_duration = batch_seconds(batch);
        return {turn};
    }
    std::vector<core::SpeakerTurn> turns = analyze_remote_batch(batch, progress);
    if (turns.empty()) {
        core::SpeakerTurn turn = whole_remote_batch_turn(batch);
        turn.speech_duration = batch_seconds(batch);
        turns.push_back(std::move(turn));
    }
    emit_assignment_plan(context.events, context.job_id, context.dialog_id, progress.kind, turns);
    return turns;
}

core::TranscriptionResult transcribe_turn_job(const core::SpeakerTurn& turn, const TurnJobPlace& place,
                                              const RecognitionJobContext& context) {
    const JobProgress progress{context.events, context.job_id, place.kind, place.label};
    const std::string position = std::to_string(place.turn_index) + "/" + std::to_string(place.total_turns);
    // turn_index counts from 1, so at the start the finished turns are one fewer: turn 3 of 10
    // reports 2 completed here and 3 at the end. The lower bound keeps an index of 0 from giving
    // -1.
    progress.transcribing(std::max<std::int64_t>(0, place.turn_index - 1), place.total_turns, position);
    const std::string described = "job_id=" + job_id_text(context) + " turn=" + position + " label=" + place.label;
    core::log_quietly(spdlog::level::info, "transcribe_turn started " + described);

    core::TranscriptionResult result;
    try {
        // The Parakeet path takes a list of turns and the model path and loads nothing here; the
        // other path needs the job's loaded model. Both give one result for the one turn.
        result = is_parakeet_model(context.model.model_size)
                     ? transcribe_parakeet_turns({turn}, context.model_path, context.cancelled).at(0)
                     : transcribe_turn(turn, *load_job_model(context));
    } catch (...) {
        core::log_quietly(spdlog::level::err, "transcribe_turn failed " + described + "\n" +
                                                  core::exception_trace(std::current_exception()));
        // A bare rethrow keeps the exception's type, so a core::CancelledError still reaches the
        // caller as a cancellation.
        throw;
    }
    // The result event goes out before the progress that counts this turn as done. A turn that
    // threw above emits neither.
    put_turn_result(context.events, context.job_id, context.dialog_id, result, place.file_index, place.turn_index,
                    place.total_turns);
    progress.transcribing(place.turn_index, place.total_turns, position);
    return result;
}

}  // namespace tindrel::recognition
