/*
 * Turns speaker turns into transcription results with Whisper or Parakeet, chosen by the job's
 * model id. Audio goes to the engine as a temporary WAV per turn, and the engine's answer is
 * reduced to one common form, text with offsets from the start of that audio, which is then
 * combined with the turn. The job-level function reports the start, obtains the results for the
 * whole list, and only then sends the result events and the final progress, so a job that fails in
 * recognition has sent no turn results. Several Whisper turns go through the nested pool, whose
 * tasks come back to the single-turn function here.
 */
#include "recognition/turn_recognition.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/text.h"
#include "core/wall_clock.h"
#include "recognition/job_events.h"
#include "recognition/model_loading.h"
#include "recognition/parakeet_runner.h"
#include "recognition/temp_wav.h"
#include "recognition/timed_words.h"
#include "recognition/turn_pool.h"
#include "recognition/turn_results.h"

namespace tindrel::recognition {

namespace {

// A turn whose end lies before its start counts as 0 seconds long, never negative.
double turn_duration(const core::SpeakerTurn& turn) {
    return std::max(0.0, turn.ended_at - turn.started_at);
}

// Blank segments add neither text nor time. Segments "Hello" at 0.4 to 1.0, a blank one at 1.0 to
// 2.0 and "there" at 2.1 to 3.0 give "Hello there" with offsets 0.4 and 3.0.
TurnRecognition recognition_of_segments(const WhisperTranscription& transcription, const core::SpeakerTurn& turn) {
    std::string text;
    const WhisperSegment* first_voiced = nullptr;
    const WhisperSegment* last_voiced = nullptr;
    for (const WhisperSegment& segment : transcription.segments) {
        const std::string_view trimmed = core::strip_blanks(segment.text);
        if (trimmed.empty()) continue;
        if (!text.empty()) text += ' ';
        text += trimmed;
        if (!first_voiced) first_voiced = &segment;
        last_voiced = &segment;
    }
    // A negative start is raised to 0 and the end is never put before the start. Without any
    // voiced segment the offsets span the whole turn, from 0 to its duration.
    const double first_offset = first_voiced ? std::max(0.0, first_voiced->start) : 0.0;
    const double last_offset = last_voiced ? std::max(first_offset, last_voiced->end) : turn_duration(turn);
    return TurnRecognition{
        .text = text,
        .first_offset = first_offset,
        .last_offset = last_offset,
        .recognized_at = core::wall_clock_seconds(),
        .language = transcription.info.language,
        .language_probability = transcription.info.language_probability,
    };
}

TurnRecognition recognition_of_transcript(const TimedWordTranscript& transcript, const core::SpeakerTurn& turn) {
    std::string text;
    // Joined without a separator, so the words must bring their own spaces; only the outer blanks
    // are stripped afterwards.
    for (const TimedWordToken& word : transcript.words) text += word.text;
    const bool has_words = !transcript.words.empty();
    return TurnRecognition{
        .text = std::string(core::strip_blanks(text)),
        .first_offset = has_words ? transcript.words.front().started_at : 0.0,
        .last_offset = has_words ? transcript.words.back().ended_at : turn_duration(turn),
        .recognized_at = transcript.recognized_at,
        .language = transcript.language,
        .language_probability = transcript.language_probability,
    };
}

}  // namespace

WhisperOptions turn_decoding_options() {
    return WhisperOptions{.language = std::nullopt,  // detected
                          .vad_filter = false,
                          .condition_on_previous_text = true,
                          .beam_size = TRANSCRIPTION_BEAM_SIZE};
}

core::TranscriptionResult transcribe_turn(const core::SpeakerTurn& turn, WhisperModel& model) {
    // Kept in a local until the function returns, because the model reads the audio through this
    // path.
    const TemporaryWav wav = write_temp_wav(turn);
    const WhisperTranscription transcription = transcribe_with_optional_arguments(
        model, wav.path(), turn_decoding_options(),
        {WhisperOption::condition_on_previous_text, WhisperOption::beam_size});
    return turn_result(turn, recognition_of_segments(transcription, turn));
}

std::vector<core::TranscriptionResult> transcribe_parakeet_turns(
    const std::vector<core::SpeakerTurn>& turns, const std::optional<std::filesystem::path>& model_path,
    const CancellationCheck& cancellation_check, const std::optional<acquisition::ParakeetRuntime>& runtime) {
    // Returns before the runtime is resolved, so an empty list succeeds even where no Parakeet
    // runtime can be had.
    if (turns.empty()) return {};
    const acquisition::ParakeetRuntime used = runtime ? *runtime : resolve_parakeet_job_runtime(model_path);

    // The inputs hold only path strings, so this vector has to keep the WAV objects until the
    // batch has been decoded.
    std::vector<TemporaryWav> wavs;
    std::vector<ParakeetBatchInput> inputs;
    wavs.reserve(turns.size());
    for (std::size_t index = 0; index < turns.size(); ++index) {
        wavs.push_back(write_temp_wav(turns[index]));
        // The key is the turn's index as text and is the only link from a transcript back to its
        // turn. The map sorts keys as text, "10" before "2", so the results are looked up by key
        // below and not read in map order.
        inputs.push_back(ParakeetBatchInput{.key = std::to_string(index),
                                            .audio_path = wavs.back().path().string(),
                                            .duration_seconds = turn_duration(turns[index])});
    }
    const std::map<std::string, TimedWordTranscript> transcripts = decode_parakeet_timed_media_batch(
        inputs, used, ParakeetBatchOptions{.cancellation_check = safe_cancellation_check(cancellation_check)});
    // Together with the lookup below this demands exactly one transcript for each turn: an equal
    // count with every key found leaves no room for a missing or a stray one.
    if (transcripts.size() != turns.size()) {
        throw ParakeetOutputError("Parakeet batch did not return one atomic result per turn.");
    }
    std::vector<core::TranscriptionResult> results;
    results.reserve(turns.size());
    for (std::size_t index = 0; index < turns.size(); ++index) {
        const auto found = transcripts.find(inputs[index].key);
        if (found == transcripts.end()) throw ParakeetOutputError("Parakeet batch did not return one atomic result per turn.");
        results.push_back(turn_result(turns[index], recognition_of_transcript(found->second, turns[index])));
    }
    return results;
}

std::vector<core::TranscriptionResult> transcribe_turns(const std::vector<core::SpeakerTurn>& turns,
                                                        const RecognitionJobContext& context,
                                                        const TurnListPlace& place,
                                                        std::shared_ptr<WhisperModel> model) {
    const JobProgress progress{context.events, context.job_id, place.kind, place.label};
    const auto count = static_cast<std::int64_t>(turns.size());
    // An empty list is shown at the done percentage at once, yet still passes through the engine
    // choice below and ends with the done event.
    if (turns.empty()) {
        progress.emit(core::ProcessingStage::transcribing, 0, 0, DONE_PERCENT, "0 turns");
    } else {
        progress.transcribing(0, count, "0/" + std::to_string(count));
    }

    std::vector<core::TranscriptionResult> results;
    if (is_parakeet_model(context.model.model_size)) {
        results = transcribe_parakeet_turns(turns, context.model_path, context.cancelled);
    } else if (turns.size() > 1) {
        // The pool function may still run the turns in this process when only one worker is
        // allowed, and it is on that path that the given model is used.
        results = parallel_transcribe_turns(turns, context, std::move(model));
    } else {
        // Loaded even for no turns: a job whose model cannot be had fails as any other would.
        if (!model) model = load_job_model(context);
        if (!turns.empty()) results.push_back(transcribe_turn(turns.front(), *model));
    }

    // The index reported is 1-based while results is 0-based: three turns report 1/3, 2/3 and 3/3.
    // Each branch above gives one result per turn in turn order, which the indexing relies on. The
    // loop starts only when all turns are recognised, so progress stays at 0/3 until then.
    for (std::int64_t index = 1; index <= count; ++index) {
        const core::TranscriptionResult& result = results[static_cast<std::size_t>(index - 1)];
        put_turn_result(context.events, context.job_id, context.dialog_id, result, place.file_index, index, count);
        progress.transcribing(index, count, std::to_string(index) + "/" + std::to_string(count));
    }
    progress.emit(core::ProcessingStage::done, count, count, DONE_PERCENT);
    return results;
}

// A missing check and one that throws both read as not cancelled, so decoding goes on instead of
// failing. The check is captured by copy and does not depend on the caller's argument staying
// alive.
CancellationCheck safe_cancellation_check(const CancellationCheck& cancelled) {
    return [cancelled] {
        if (!cancelled) return false;
        try {
            return cancelled();
        } catch (...) {
            return false;  // an event that cannot be read is not set
        }
    };
}

namespace {

// The job's model decoding with the job's share of the cores unless a call names its own count.
class ThreadShareModel : public WhisperModel {
public:
    ThreadShareModel(std::shared_ptr<WhisperModel> model, int threads)
        : model_(std::move(model)), threads_(threads) {}

    WhisperTranscription transcribe(const WhisperInput& audio, const WhisperOptions& options,
                                    const WhisperAbortCheck& should_abort) override {
        // A count named by the call wins. With a share of 4, a call without a count decodes with 4
        // threads and a call that asks for 2 keeps its 2.
        if (options.threads) return model_->transcribe(audio, options, should_abort);
        WhisperOptions shared = options;
        shared.threads = threads_;
        return model_->transcribe(audio, shared, should_abort);
    }

private:
    std::shared_ptr<WhisperModel> model_;
    int threads_;
};

}  // namespace

// The share lives in a wrapper made for this job and is not set on the loaded model. Without a
// share the loaded model is returned as it is; a share of 0 or less becomes 1.
std::shared_ptr<WhisperModel> load_job_model(const RecognitionJobContext& context) {
    std::shared_ptr<WhisperModel> model = load_model(context.model, context.model_path);
    if (!context.decode_threads) return model;
    return std::make_shared<ThreadShareModel>(std::move(model), std::max(1, *context.decode_threads));
}

}  // namespace tindrel::recognition
