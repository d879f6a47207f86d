// The attributed jobs: a recording already cut into speaker turns is decoded once into timed
// words, which are then given to the turns. They report progress only, and answer the whole list
// of results or an error, never a part.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/logging.h"
#include "recognition/job_events.h"
#include "recognition/model_loading.h"
#include "recognition/parakeet_runner.h"
#include "recognition/recognition_jobs.h"
#include "recognition/temp_wav.h"
#include "recognition/timed_windows.h"
#include "recognition/timed_words.h"
#include "recognition/turn_recognition.h"
#include "recognition/turn_results.h"
#include "recognition/word_attribution.h"

namespace tindrel::recognition {

namespace {

// How the Parakeet "auto" profile decodes a file of that length: its windows as progress units.
struct ParakeetPlan {
    // One unit is the least a plan can hold, so progress never starts against a total of zero.
    std::int64_t units = 1;
    std::string detail{};
};

// Rounds up so a partial last window still counts: 130 seconds in 59-second cores gives 2.2, hence
// 3. Zero, negative and NaN durations fail the comparison with 1.0 and give 1, while an infinite
// one is cut to the cap. The result is therefore at least 1.
std::int64_t windows_of(double seconds, double core_seconds) {
    // Capped before the cast: a finite but absurd duration must not overflow it.
    const double windows = std::min(std::ceil(seconds / core_seconds), 1e15);
    return windows >= 1.0 ? static_cast<std::int64_t>(windows) : 1;
}

// Picks one of three plans by length, and a duration equal to a limit takes the shorter plan. The
// middle plan decodes the whole file and then its windows, so the whole pass adds one unit: a file
// of 3 windows is announced as 4 units.
ParakeetPlan auto_profile_plan(double seconds) {
    if (seconds <= PARAKEET_SHORT_CORE_SECONDS) return {1, "Parakeet whole file"};
    if (seconds <= PARAKEET_SHORT_MEDIA_SECONDS) {
        return {1 + windows_of(seconds, PARAKEET_SHORT_CORE_SECONDS), "Parakeet whole + 29/0.5"};
    }
    return {windows_of(seconds, PARAKEET_LONG_CORE_SECONDS), "Parakeet 59/0.5"};
}

std::string utterances(std::size_t count) {
    return std::to_string(count) + " utterances";
}

// Relays a decoder's (completed, total) calls as "transcribing" progress with "k/n <what>".
auto unit_progress(const JobProgress& progress, std::string what) {
    // The progress object is captured by reference, so it must outlive the decode that calls back,
    // as the job functions' own locals do. The suffix is owned by the callback and must bring its
    // own leading space: 3 of 7 with " chunks" reads "3/7 chunks".
    return [&progress, what = std::move(what)](int completed, int total) {
        progress.transcribing(completed, total, std::to_string(completed) + "/" + std::to_string(total) + what);
    };
}

// Shared by the jobs that read a media file; the live job builds its own progress because it
// reports under the live batch kind.
JobProgress media_progress(const std::string& label, const RecognitionJobContext& context) {
    return JobProgress{context.events, context.job_id, core::ProcessingKind::media_import, label};
}

// Job identification for warning lines; a job without an id is written as "job_id=none".
std::string described(const RecognitionJobContext& context, const std::string& label) {
    return "job_id=" + context.job_id.value_or("none") + " label=" + label;
}

// Turns a raised cancel flag into an exception, which drops whatever the job has gathered so far.
// The live job calls it around steps that take no cancellation check of their own.
void check_not_cancelled(const CancellationCheck& cancelled, const char* message) {
    if (cancelled()) throw core::CancelledError(message);
}

std::vector<core::TranscriptionResult> parakeet_attributed_media(const std::vector<core::SpeakerTurn>& turns,
                                                                 const std::string& label,
                                                                 std::optional<double> duration_seconds,
                                                                 const RecognitionJobContext& context) {
    // With no turns the job ends before any progress event is sent and before the runtime is
    // resolved.
    if (turns.empty()) return {};
    const AttributedMediaContext media = attributed_media_context(turns, duration_seconds);
    const JobProgress progress = media_progress(label, context);
    const ParakeetPlan plan = auto_profile_plan(media.duration_seconds);
    progress.transcribing(0, plan.units, plan.detail);

    // Resolved outside the try block, so a failure here ends the job instead of starting the
    // fallback, which needs this same runtime.
    const acquisition::ParakeetRuntime runtime = resolve_parakeet_job_runtime(context.model_path);
    const CancellationCheck cancelled = safe_cancellation_check(context.cancelled);
    std::vector<core::TranscriptionResult> results;
    // Decoding and attribution share one guarded step. Results are assigned only once both have
    // succeeded, so a failure leaves the list empty for the fallback to fill, and the two ways are
    // never mixed in one answer.
    try {
        const TimedWordTranscript transcript = decode_parakeet_timed_media(
            media.audio_path, runtime,
            ParakeetDecodeOptions{.duration_seconds = media.duration_seconds,
                                  .profile = "auto",
                                  .cancellation_check = cancelled,
                                  .progress_callback = unit_progress(progress, " Parakeet windows")});
        results = attribute_timed_media(media.turns, transcript);
    } catch (const ParakeetTranscriptionError& error) {
        core::log_quietly(spdlog::level::warn,
                          "Parakeet attributed decode failed; retrying the whole file as one atomic batch of exact "
                          "speaker turns " + described(context, label) + ": " + error.what());
        // Covers all the turns again, not just those after the failing window. It gets no progress
        // callback, so the display keeps the last reported window count until the done event.
        results = transcribe_parakeet_turns(media.turns, context.model_path, cancelled, runtime);
    }
    // Closes on the planned unit count whichever way the results were produced, so the last event
    // reads as complete even after a fallback.
    progress.emit(core::ProcessingStage::done, plan.units, plan.units, DONE_PERCENT, utterances(results.size()));
    return results;
}

std::vector<core::TranscriptionResult> whisper_attributed_media(const std::vector<core::SpeakerTurn>& turns,
                                                                const std::string& label,
                                                                std::optional<double> duration_seconds,
                                                                const RecognitionJobContext& context) {
    const JobProgress progress = media_progress(label, context);
    // The whole file is a single unit here, so nothing is reported between this event and the
    // closing one, apart from what loading the model may report itself.
    progress.transcribing(0, 1, "whole file");
    const std::shared_ptr<WhisperModel> model = load_job_model(context);
    std::vector<core::TranscriptionResult> results;
    try {
        results = transcribe_attributed_media(turns, *model, duration_seconds);
    } catch (const WordTimestampsUnavailable&) {
        core::log_quietly(spdlog::level::warn, "word timestamps unavailable; falling back to per-turn transcription " +
                                                   described(context, label) + " turns=" + std::to_string(turns.size()));
        // The list is still empty here, because the assignment above did not happen when the
        // exception was thrown. Turns are transcribed in their given order, and an exception from
        // one of them discards the results before it.
        for (const core::SpeakerTurn& turn : turns) results.push_back(transcribe_turn(turn, *model));
    }
    progress.emit(core::ProcessingStage::done, 1, 1, DONE_PERCENT, utterances(results.size()));
    return results;
}

}  // namespace

// The model size alone chooses the engine; the arguments are passed on unchanged.
std::vector<core::TranscriptionResult> transcribe_attributed_media_job(const std::vector<core::SpeakerTurn>& turns,
                                                                       const std::string& label,
                                                                       std::optional<double> duration_seconds,
                                                                       const RecognitionJobContext& context) {
    if (is_parakeet_model(context.model.model_size))
        return parakeet_attributed_media(turns, label, duration_seconds, context);
    return whisper_attributed_media(turns, label, duration_seconds, context);
}

// Decodes in windows for both engines and joins them again at attribution. The core and context
// lengths given by the caller shape only the Whisper windows; Parakeet uses its own fixed profile.
// There is no fallback to single turns here, so a decoding error ends the job.
std::vector<core::TranscriptionResult> transcribe_attributed_chunks_job(
    const std::vector<core::SpeakerTurn>& turns, const std::string& label, std::optional<double> duration_seconds,
    double core_seconds, double context_seconds, const RecognitionJobContext& context) {
    if (turns.empty()) return {};
    const AttributedMediaContext media = attributed_media_context(turns, duration_seconds);
    const JobProgress progress = media_progress(label, context);
    const CancellationCheck cancelled = safe_cancellation_check(context.cancelled);

    TimedWordTranscript transcript;
    std::int64_t total = 0;
    if (is_parakeet_model(context.model.model_size)) {
        // For Parakeet the total is computed from the duration before decoding, whereas the
        // Whisper branch counts the windows it has actually built.
        total = windows_of(media.duration_seconds, PARAKEET_LONG_CORE_SECONDS);
        progress.transcribing(0, total, "0/" + std::to_string(total) + " Parakeet chunks");
        const acquisition::ParakeetRuntime runtime = resolve_parakeet_job_runtime(context.model_path);
        transcript = decode_parakeet_timed_media(
            media.audio_path, runtime,
            ParakeetDecodeOptions{.duration_seconds = media.duration_seconds,
                                  .profile = "chunks_59_0_5",
                                  .cancellation_check = cancelled,
                                  .progress_callback = unit_progress(progress, " Parakeet chunks")});
    } else {
        const std::vector<TimedMediaDecodeWindow> windows =
            build_chunked_timed_media_windows(media.duration_seconds, core_seconds, context_seconds);
        total = static_cast<std::int64_t>(windows.size());
        progress.transcribing(0, total, "0/" + std::to_string(total) + " chunks");
        const std::shared_ptr<WhisperModel> model = load_job_model(context);
        // The decoder receives the very window list that was counted, so the announced total and
        // the work to be done agree.
        transcript = decode_timed_windows(media.audio_path, *model, media.duration_seconds, windows,
                                          unit_progress(progress, " chunks"), cancelled);
    }
    std::vector<core::TranscriptionResult> results = attribute_timed_media(media.turns, transcript);
    progress.emit(core::ProcessingStage::done, total, total, DONE_PERCENT, utterances(results.size()));
    return results;
}

std::vector<core::TranscriptionResult> transcribe_live_attributed_job(const core::AudioBatch& batch,
                                                                      const std::vector<core::SpeakerTurn>& turns,
                                                                      const std::string& label,
                                                                      const RecognitionJobContext& context) {
    // Tested before the batch is written out, so a call without turns creates no temporary file.
    if (turns.empty()) return {};
    const JobProgress progress{context.events, context.job_id, core::ProcessingKind::live_batch,
                               label.empty() ? batch_label(batch) : label};
    progress.transcribing(0, 1, "whole live batch");
    const CancellationCheck cancelled = safe_cancellation_check(context.cancelled);

    // Must stay in scope until the function returns: the decoders read the file by its path, and
    // the turns used by the fallback are built with that same path.
    const TemporaryWav wav = write_temp_wav(batch);
    const auto [referenced, duration] = reference_live_batch_turns(batch, turns, wav.path().string());
    // Writing the file may have taken a while, so a cancel made meanwhile stops the job before a
    // model is loaded.
    check_not_cancelled(cancelled, "Live attributed transcription was cancelled before decoding.");

    std::vector<core::TranscriptionResult> results;
    if (is_parakeet_model(context.model.model_size)) {
        const TimedWordTranscript transcript = decode_parakeet_timed_media(
            wav.path().string(), resolve_parakeet_job_runtime(context.model_path),
            ParakeetDecodeOptions{
                .duration_seconds = duration, .profile = "whole_file", .cancellation_check = cancelled});
        // A cancel that arrives during decoding discards the finished transcript before any word
        // is attributed.
        check_not_cancelled(cancelled, "Live attributed transcription was cancelled after decoding.");
        results = attribute_timed_media(referenced, transcript);
    } else {
        const std::shared_ptr<WhisperModel> model = load_job_model(context);
        // Tells the two outcomes apart: it holds a value after a normal decode and stays empty
        // when the fallback has filled the results, in which case the attribution below must not
        // run.
        std::optional<TimedWordTranscript> transcript;
        try {
            // This call takes no cancellation check, so a cancel is noticed only before it or
            // after it has returned.
            transcript = decode_timed_media(wav.path().string(), *model, duration);
        } catch (const WordTimestampsUnavailable&) {
            check_not_cancelled(cancelled, "Live attributed transcription was cancelled before fallback.");
            // The total changes from one batch to the number of turns. The count is not advanced
            // during the loop, and the closing event goes back to 1 of 1.
            progress.transcribing(0, static_cast<std::int64_t>(referenced.size()),
                                  "word timestamps unavailable; exact-turn fallback");
            for (const core::SpeakerTurn& turn : referenced) {
                // Asked before each turn, so a cancel waits for one turn at most. With three
                // turns, a cancel during the first throws before the second, and the first result
                // is dropped with the list.
                check_not_cancelled(cancelled, "Live attributed transcription was cancelled during fallback.");
                results.push_back(transcribe_turn(turn, *model));
            }
        }
        if (transcript) {
            check_not_cancelled(cancelled, "Live attributed transcription was cancelled after decoding.");
            results = attribute_timed_media(referenced, *transcript);
        }
    }
    progress.emit(core::ProcessingStage::done, 1, 1, DONE_PERCENT, utterances(results.size()));
    return results;
}

}  // namespace tindrel::recognition
