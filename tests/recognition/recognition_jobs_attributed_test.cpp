// The attributed jobs over real WAV files: a scripted Whisper model in the model slot, or the
// stand-in NeMo-Speech program for Parakeet. What they answer, what they report, when they fall
// back to per-turn recognition, how cancellation ends them, and that they leave no file behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "fake_nemo_speech.h"
#include "recognition/model_loading.h"
#include "recognition/parakeet_runner.h"
#include "recognition/recognition_jobs.h"
#include "recognition/timed_windows.h"
#include "recognition_jobs_fixtures.h"
#include "support/scoped_env.h"
#include "support/test_log.h"
#include "timed_fakes.h"

namespace tindrel::recognition {
namespace {

namespace fs = std::filesystem;
using core::ProcessingStage;
using nlohmann::json;
using testing::file_turn;
using testing::nemo_output;
using testing::nemo_word;
using testing::RecordedEvents;
using testing::reply;
using testing::ScriptedWhisperModel;
using testing::segment;
using testing::segment_without_words;
using testing::SeenCall;
using testing::word;

// Conversation time of a file's second 0, so a word at 1.0 s in the file is expected at 1001.0.
// The sums compared with EXPECT_EQ use quarter seconds, which a double holds exactly.
constexpr double ORIGIN = 1000.0;

// One progress event in short.
struct Step {
    // Kind and label are not carried over here, so the tests that care about them check the raw
    // progress events as well.
    ProcessingStage stage;
    std::int64_t completed;
    std::optional<std::int64_t> total;
    // Holds -1 when the event had no percent, which keeps a missing value apart from a real 0.
    std::int64_t percent;
    std::string detail;
    bool operator==(const Step&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Step.
// Without it a failed comparison would print raw bytes instead of the events.
void PrintTo(const Step& s, std::ostream* os) {
    *os << "{" << core::to_text(s.stage) << " " << s.completed << "/" << (s.total ? std::to_string(*s.total) : "-")
        << " " << s.percent << "% \"" << s.detail << "\"}";
}

// Flattens the recorded progress in arrival order, so a test can compare the whole sequence at
// once. A missing detail and an empty one both become "" and cannot be told apart afterwards.
std::vector<Step> steps(const RecordedEvents& events) {
    std::vector<Step> out;
    for (const core::ProcessingProgress& p : events.progress()) {
        out.push_back({p.stage, p.completed_units, p.total_units, p.percent.value_or(-1), p.detail.value_or("")});
    }
    return out;
}

std::vector<std::string> texts(const std::vector<core::TranscriptionResult>& results) {
    std::vector<std::string> out;
    for (const auto& result : results) out.push_back(result.text);
    return out;
}

// A segment with times of its own but no word times. The per-turn fallback needs just that: its
// results are expected to start at the turn's start plus this segment's start.
WhisperSegment timed_segment(double start, double end, const std::string& text) {
    WhisperSegment made = segment_without_words(text);
    made.start = start;
    made.end = end;
    return made;
}

class RecognitionJobsAttributed : public ::testing::Test {
protected:
    // Writes a 16 kHz WAV of the asked length, so 8 s become 128000 frames. It goes to the media
    // folder, not the temporary one, so the check for leftover files does not count it.
    fs::path media_file(double seconds, const std::string& name = "call.wav") {
        const fs::path path = media / name;
        testing::write_position_wav(path, std::llround(seconds * 16000), 16000);
        return path;
    }

    // Puts the scripted model in the process-wide slot under the size that context() asks for by
    // default; the two must agree or the job would look for another model. Serving again puts a
    // new model there, whose call list starts empty, so keep the newest pointer for counting.
    std::shared_ptr<ScriptedWhisperModel> serve(ScriptedWhisperModel::Script script) {
        auto model = std::make_shared<ScriptedWhisperModel>(std::move(script));
        process_model_slot().put(WhisperModelKey{.model_size = "tiny"}, model);
        return model;
    }

    // The cancel callback reads the fixture's flag at each poll, so a script can set it in the
    // middle of a decode. A test that needs its own event record replaces job.events before
    // starting the job.
    RecognitionJobContext context(const std::string& model_size = "tiny") {
        return RecognitionJobContext{.model = {.model_size = model_size},
                                     .job_id = "job-7",
                                     .dialog_id = 3,
                                     .events = events.sink(),
                                     .cancelled = [this] { return cancel.load(); }};
    }

    // The Parakeet runtime of the jobs is the stand-in program.
    void use_nemo() {
        binary.set(nemo.executable().string());
        model.set(nemo.model().string());
    }

    void expect_no_temporary_files() const {
        EXPECT_EQ(testing::temp_wav_count(tmp.path()), 0);
        EXPECT_EQ(tmp.count("tindrel-parakeet-"), 0);
    }

    tindrel::testing::TempDir media;
    // The live test expects the batch WAV in this folder. Since the folder is private, a count of
    // zero after a job speaks for that job alone and not for other programs on the machine.
    testing::PrivateTemporaryFolder tmp;
    testing::FakeNemoSpeech nemo;
    tindrel::testing::ScopedEnv binary{"TINDREL_PARAKEET_BINARY", std::nullopt};
    tindrel::testing::ScopedEnv model{"TINDREL_PARAKEET_MODEL_PATH", std::nullopt};
    RecordedEvents events;
    // Atomic because the flag may be set and polled from different threads.
    std::atomic<bool> cancel{false};
};

// Two voices in an 8 s file: 0-2 s and 5-7 s.
std::vector<core::SpeakerTurn> two_voices(const fs::path& file) {
    // The turns leave 2-5 s without a speaker, which lets a test place words in the gap. Both name
    // the same file, as the job demands.
    return {file_turn(file.string(), 0.0, 2.0, 1, ORIGIN), file_turn(file.string(), 5.0, 7.0, 2, ORIGIN)};
}

TEST_F(RecognitionJobsAttributed, TheWholeFileIsDecodedOnceAndItsWordsGivenToTheTurns) {
    const fs::path file = media_file(8.0);
    const auto whisper = serve([](int, const SeenCall&) {
        // "there" and "quiet" lie between the turns. "quiet" starts 1.2 s after the first turn
        // ends and ends 1.5 s before the second begins, and the expected text gives both words to
        // the nearer first turn.
        return reply({segment({word(" Hello", 1.0, 1.5), word(" there", 2.1, 2.4), word(" quiet", 3.2, 3.5)}),
                      segment({word(" later", 5.5, 6.0)})},
                     "en", 0.9);
    });
    const auto results = transcribe_attributed_media_job(two_voices(file), "call.wav", 8.0, context());
    EXPECT_EQ(texts(results), (std::vector<std::string>{"Hello there quiet", "later"}));
    EXPECT_EQ(results[0].local_cluster_id, 1);
    // The result starts with its first word at 1.0 s, not with the turn at 0.0 s.
    EXPECT_EQ(results[0].started_at, ORIGIN + 1.0);
    EXPECT_EQ(results[1].local_cluster_id, 2);
    EXPECT_EQ(results[1].language, "en");
    ASSERT_EQ(whisper->calls.size(), 1u);
    // The model gets the source file itself, not a temporary copy.
    EXPECT_EQ(whisper->calls[0].path, file);
    EXPECT_EQ(whisper->calls[0].options.word_timestamps, true);
    // The whole file counts as one unit, so nothing is reported between the opening 45 percent and
    // done.
    EXPECT_EQ(steps(events), (std::vector<Step>{{ProcessingStage::transcribing, 0, 1, 45, "whole file"},
                                                {ProcessingStage::done, 1, 1, 100, "2 utterances"}}));
    for (const auto& progress : events.progress()) {
        EXPECT_EQ(progress.kind, core::ProcessingKind::media_import);
        EXPECT_EQ(progress.label, "call.wav");
    }
    // Attributed jobs answer through their return value and progress; the per-turn plan and result
    // events stay silent.
    EXPECT_TRUE(events.plans().empty());
    EXPECT_TRUE(events.turn_results().empty());
}

TEST_F(RecognitionJobsAttributed, WithoutWordTimesTheWholeFileJobRecognisesEachTurnWithTheSameModel) {
    tindrel::testing::TestLog log;
    const fs::path file = media_file(8.0);
    const auto whisper = serve([](int call, const SeenCall&) {
        // Call 0 is the whole-file decode. Its text comes without word times, so it cannot be
        // shared out among turns, and calls 1 and 2 are then the two turns in order.
        if (call == 0) return reply({segment_without_words(" words without times")});
        return reply({timed_segment(0.25, 0.75, "turn " + std::to_string(call))});
    });
    // The job also accepts a file whose duration is not stated.
    const auto results = transcribe_attributed_media_job(two_voices(file), "call.wav", std::nullopt, context());
    EXPECT_EQ(texts(results), (std::vector<std::string>{"turn 1", "turn 2"}));
    EXPECT_EQ(results[0].started_at, ORIGIN + 0.25);
    // Segment times count from the start of the cut stretch, so 0.25 s in the second turn is 5.0 +
    // 0.25 in the file.
    EXPECT_EQ(results[1].started_at, ORIGIN + 5.25);
    ASSERT_EQ(whisper->calls.size(), 3u);
    EXPECT_EQ(whisper->calls[1].file_seconds, 2.0);  // the turn's own stretch, cut from the file
    EXPECT_EQ(steps(events).back(), (Step{ProcessingStage::done, 1, 1, 100, "2 utterances"}));
    EXPECT_NE(log.text().find("word timestamps unavailable; falling back to per-turn transcription job_id=job-7 "
                              "label=call.wav turns=2"),
              std::string::npos);
    expect_no_temporary_files();
}

TEST_F(RecognitionJobsAttributed, AnyOtherFailureEndsTheWholeFileJobWithoutFallbackOrDone) {
    const fs::path file = media_file(8.0);
    const auto whisper =
        serve([](int, const SeenCall&) -> WhisperTranscription { throw std::runtime_error("decoder failed"); });
    EXPECT_THROW(transcribe_attributed_media_job(two_voices(file), "call.wav", 8.0, context()), std::runtime_error);
    EXPECT_EQ(whisper->calls.size(), 1u);
    // Only the opening event went out before the failure.
    EXPECT_EQ(steps(events).size(), 1u);

    // Turns the context refuses end it too, after the model was loaded.
    std::vector<core::SpeakerTurn> turns = two_voices(file);
    turns[1].audio_path = (media / "other.wav").string();
    // The served script throws a runtime_error on each call, so an invalid_argument shows that the
    // turns were refused before any decoding.
    EXPECT_THROW(transcribe_attributed_media_job(turns, "call.wav", 8.0, context()), std::invalid_argument);

    // No turns: the model is loaded and the done event still goes out.
    RecordedEvents none;
    RecognitionJobContext job = context();
    job.events = none.sink();
    // The same throwing model is still in the slot, so an empty answer also shows that nothing was
    // decoded.
    EXPECT_TRUE(transcribe_attributed_media_job({}, "call.wav", 8.0, job).empty());
    EXPECT_EQ(steps(none), (std::vector<Step>{{ProcessingStage::transcribing, 0, 1, 45, "whole file"},
                                              {ProcessingStage::done, 1, 1, 100, "0 utterances"}}));
}

TEST_F(RecognitionJobsAttributed, ParakeetCountsTheWindowsOfItsAutoProfile) {
    use_nemo();
    struct Case {
        double seconds;
        int units;
        std::string detail;
        std::string whole_input;
    };
    // At 100 s the profile makes one whole-file pass plus 29 s windows: 100 / 29 rounds up to 4,
    // which gives 5 units. A 29 s file fits one window, so the whole-file pass stands alone.
    for (const Case& c : std::vector<Case>{{100.0, 5, "Parakeet whole + 29/0.5", "whole_file__w0000.wav"},
                                           {29.0, 1, "Parakeet whole file", "whole_file__w0000.wav"}}) {
        // Each case records into its own list; the shared one would still hold the events of the
        // case before.
        RecordedEvents seen;
        RecognitionJobContext job = context("parakeet");
        job.events = seen.sink();
        const fs::path file = media_file(c.seconds, "p" + std::to_string(c.units) + ".wav");
        // Words are planned for the whole-file input alone, so both turns must get their text from
        // that pass even when four more windows are decoded.
        nemo.plan({{"outputs", {{c.whole_input, nemo_output({nemo_word("Hello", 1.0, 1.5), nemo_word("world", 5.5, 6.0)})}}}});
        const auto results = transcribe_attributed_media_job(two_voices(file), "media", c.seconds, job);
        EXPECT_EQ(texts(results), (std::vector<std::string>{"Hello", "world"})) << c.seconds;
        const std::string units = std::to_string(c.units);
        // The first event names the profile and the second opens the window count. The count then
        // jumps from 0 to full, with no step per window as in the Whisper chunk job.
        EXPECT_EQ(steps(seen), (std::vector<Step>{{ProcessingStage::transcribing, 0, c.units, 45, c.detail},
                                                  {ProcessingStage::transcribing, 0, c.units, 45, "0/" + units + " Parakeet windows"},
                                                  {ProcessingStage::transcribing, c.units, c.units, 95,
                                                   units + "/" + units + " Parakeet windows"},
                                                  {ProcessingStage::done, c.units, c.units, 100, "2 utterances"}}))
            << c.seconds;
        EXPECT_EQ(nemo.record().value()["inputs"].size(), static_cast<std::size_t>(c.units));
    }
    expect_no_temporary_files();
}

TEST_F(RecognitionJobsAttributed, AParakeetFailureRetriesTheExactTurnsInOneBatchButTheChunkJobFails) {
    use_nemo();
    tindrel::testing::TestLog log;
    // The file is 20 s; the stated 20.1 s are beyond the runner's 0.05 s tolerance.
    const fs::path file = media_file(20.0);
    const std::vector<core::SpeakerTurn> turns = two_voices(file);
    // The planned names hold one item per turn, not a whole-file input, so text can come back only
    // if the retry cuts out the exact turns.
    nemo.plan({{"outputs",
                {{"item_0000__w0000.wav", nemo_output({nemo_word("first", 0.5, 1.0)})},
                 {"item_0001__w0000.wav", nemo_output({nemo_word("second", 0.25, 0.5)})}}}});
    const auto results = transcribe_attributed_media_job(turns, "media", 20.1, context("parakeet"));
    EXPECT_EQ(texts(results), (std::vector<std::string>{"first", "second"}));
    // The word lies 0.25 s into the second item, whose turn starts at 5.0 s in the file.
    EXPECT_EQ(results[1].started_at, ORIGIN + 5.25);
    // Both turns appear in one record, each cut to its 2 s, which shows a single batch and not one
    // process per turn.
    EXPECT_EQ(nemo.record().value()["inputs"], json({{"item_0000__w0000.wav", 2.0}, {"item_0001__w0000.wav", 2.0}}));
    // Done still counts the file as one unit, although two turns were decoded.
    EXPECT_EQ(steps(events).back(), (Step{ProcessingStage::done, 1, 1, 100, "2 utterances"}));
    EXPECT_NE(log.text().find("Parakeet attributed decode failed; retrying the whole file as one atomic batch of "
                              "exact speaker turns job_id=job-7 label=media: "),
              std::string::npos);

    RecordedEvents chunked;
    RecognitionJobContext job = context("parakeet");
    job.events = chunked.sink();
    // The same wrong duration now reaches the caller as an error, because the chunk job has no
    // exact-turn retry. Only the opening event is seen; 20.1 s fit one window, hence 0/1.
    EXPECT_THROW(transcribe_attributed_chunks_job(turns, "media", 20.1, 28.0, 1.0, job), ParakeetInputError);
    EXPECT_EQ(steps(chunked), (std::vector<Step>{{ProcessingStage::transcribing, 0, 1, 45, "0/1 Parakeet chunks"}}));
    expect_no_temporary_files();
}

TEST_F(RecognitionJobsAttributed, ACancelledParakeetJobEndsWithoutFallbackAndWithoutDone) {
    use_nemo();
    const fs::path file = media_file(10.0);
    // The long sleep keeps the program running, so the job can end early only by cancellation.
    nemo.plan({{"sleep", 120}});
    // Cancelled once NeMo-Speech has started.
    RecognitionJobContext job = context("parakeet");
    // The record appears once the program has run far enough to write it, so the cancellation
    // always hits a started process and needs no timed wait.
    job.cancelled = [this] { return nemo.record().has_value(); };
    EXPECT_THROW(transcribe_attributed_media_job(two_voices(file), "media", 10.0, job), ParakeetCancelledError);
    // One process ran, over the file's own windows: no batch of exact turns followed.
    EXPECT_TRUE(nemo.record().value()["inputs"].contains("whole_file__w0000.wav"));
    for (const Step& step : steps(events)) EXPECT_NE(step.stage, ProcessingStage::done);
    expect_no_temporary_files();
}

TEST_F(RecognitionJobsAttributed, TheChunkJobDecodesWindowsAndReportsEach) {
    const fs::path file = media_file(301.0);
    const auto whisper = serve([](int call, const SeenCall&) {
        // Only the first window has speech. The second turn therefore gets no words, and the job
        // returns no empty result for it.
        if (call != 0) return reply({});
        return reply({segment({word(" first", 1.0, 1.5)})}, "en", 0.5);
    });
    const std::vector<core::SpeakerTurn> turns = {file_turn(file.string(), 0.0, 10.0, 1, ORIGIN),
                                                  file_turn(file.string(), 200.0, 300.0, 2, ORIGIN)};
    const auto results = transcribe_attributed_chunks_job(turns, "long.wav", 301.0, 28.0, 1.0, context());
    EXPECT_EQ(texts(results), (std::vector<std::string>{"first"}));
    const int windows = static_cast<int>(build_chunked_timed_media_windows(301.0, 28.0, 1.0).size());
    // The lists below are written for 11 windows (301 / 28 is 10.75, rounded up). ASSERT stops
    // here if the window layout changes, before the percents are compared.
    ASSERT_EQ(windows, 11);
    EXPECT_EQ(whisper->calls.size(), 11u);
    std::vector<Step> expected = {{ProcessingStage::transcribing, 0, 11, 45, "0/11 chunks"}};
    // Progress runs from 45 to 95 in equal shares, rounded to the nearest whole: window 1 gives 45
    // + 50 / 11 = 49.5, so 50, and window 2 gives 54.1, so 54.
    const std::vector<int> percents = {50, 54, 59, 63, 68, 72, 77, 81, 86, 90, 95};
    for (int k = 1; k <= 11; ++k) {
        expected.push_back({ProcessingStage::transcribing, k, 11, percents[k - 1], std::to_string(k) + "/11 chunks"});
    }
    expected.push_back({ProcessingStage::done, 11, 11, 100, "1 utterances"});
    EXPECT_EQ(steps(events), expected);
    expect_no_temporary_files();
}

TEST_F(RecognitionJobsAttributed, TheChunkJobEndsOnCancellationOrAFailingWindowAndNeverFallsBack) {
    const fs::path file = media_file(301.0);
    const std::vector<core::SpeakerTurn> turns = {file_turn(file.string(), 0.0, 10.0, 1, ORIGIN)};
    // Cancelled while window 3 is decoded.
    auto whisper = serve([this](int call, const SeenCall&) {
        // Calls count from 0, so call 2 is window 3.
        if (call == 2) cancel = true;
        return reply({});
    });
    EXPECT_EQ(testing::error_text<core::CancelledError>(
                  [&] { transcribe_attributed_chunks_job(turns, "long.wav", 301.0, 28.0, 1.0, context()); }),
              "Chunked media decode cancelled after window 3.");
    EXPECT_EQ(whisper->calls.size(), 3u);
    // Window 3 was decoded but not reported, because the cancellation is noticed before its
    // progress goes out.
    EXPECT_EQ(steps(events).back(), (Step{ProcessingStage::transcribing, 2, 11, 54, "2/11 chunks"}));
    expect_no_temporary_files();

    // Window 3 fails: the job fails, with no per-turn recognition after it.
    cancel = false;
    RecordedEvents failing;
    RecognitionJobContext job = context();
    job.events = failing.sink();
    whisper = serve([](int call, const SeenCall&) {
        if (call == 2) throw std::runtime_error("window decode failed");
        return reply({});
    });
    // The decoder's runtime_error arrives as the chunk job's own error type, and three calls show
    // that the remaining windows were skipped.
    EXPECT_THROW(transcribe_attributed_chunks_job(turns, "long.wav", 301.0, 28.0, 1.0, job), ChunkedTimedMediaDecodeError);
    EXPECT_EQ(whisper->calls.size(), 3u);
    for (const Step& step : steps(failing)) EXPECT_NE(step.stage, ProcessingStage::done);
    expect_no_temporary_files();

    // The model in the slot would still throw at its third window, so an empty answer shows that
    // the job without turns does not decode the file through.
    EXPECT_TRUE(transcribe_attributed_chunks_job({}, "long.wav", 301.0, 28.0, 1.0, context()).empty());
}

TEST_F(RecognitionJobsAttributed, ParakeetChunksAre59SecondWindows) {
    use_nemo();
    const fs::path file = media_file(301.0);
    nemo.plan({{"outputs", {{"chunks_59_0_5__w0000.wav", nemo_output({nemo_word("early", 2.0, 2.5)})}}}});
    const std::vector<core::SpeakerTurn> turns = {file_turn(file.string(), 0.0, 10.0, 1, ORIGIN)};
    // The 28 s and 1 s given here do not shape the Parakeet windows: six inputs are expected (301
    // / 59 rounded up), where the Whisper job makes 11.
    const auto results = transcribe_attributed_chunks_job(turns, "long.wav", 301.0, 28.0, 1.0, context("parakeet"));
    EXPECT_EQ(texts(results), (std::vector<std::string>{"early"}));
    EXPECT_EQ(nemo.record().value()["inputs"].size(), 6u);
    // The opening event is followed by an identical one that starts the window count. A job whose
    // file is refused, as in the wrong-duration test, sends just the first.
    EXPECT_EQ(steps(events), (std::vector<Step>{{ProcessingStage::transcribing, 0, 6, 45, "0/6 Parakeet chunks"},
                                                {ProcessingStage::transcribing, 0, 6, 45, "0/6 Parakeet chunks"},
                                                {ProcessingStage::transcribing, 6, 6, 95, "6/6 Parakeet chunks"},
                                                {ProcessingStage::done, 6, 6, 100, "1 utterances"}}));
    expect_no_temporary_files();
}

// A remote live batch of 2 s from conversation second 100, with a turn that starts before it.
class RecognitionJobsLive : public RecognitionJobsAttributed {
protected:
    // Word times count from the batch's start, so 1.25 s in the WAV is conversation second 101.25.
    // The PCM length must match the 2 s between start and end.
    core::AudioBatch batch{.source = core::Source::remote,
                           .started_at = 100.0,
                           .ended_at = 102.0,
                           .sample_rate = 16000,
                           .pcm_bytes = testing::constant_pcm(2.0, 16000),
                           .device_name = "call"};
    std::vector<core::SpeakerTurn> turns = {testing::remote_turn(99.75, 100.5, 1), testing::remote_turn(101.0, 102.0, 2)};
};

TEST_F(RecognitionJobsLive, TheBatchIsDecodedWholeFromATemporaryWavAndAttributed) {
    const auto whisper = serve([](int, const SeenCall&) {
        return reply({segment({word(" hi", 0.1, 0.4), word(" you", 1.25, 1.5)})});
    });
    // With an empty label the job builds one from the batch's source and device name, seen below
    // as "remote: call".
    const auto results = transcribe_live_attributed_job(batch, turns, "", context());
    EXPECT_EQ(texts(results), (std::vector<std::string>{"hi", "you"}));
    EXPECT_EQ(results[0].local_cluster_id, 1);
    // 0.1 has no exact binary form, so this sum needs a tolerant comparison; 101.25 below is
    // exact.
    EXPECT_DOUBLE_EQ(results[0].started_at, 100.1);
    EXPECT_EQ(results[1].started_at, 101.25);
    ASSERT_EQ(whisper->calls.size(), 1u);
    // The WAV lies in the temporary folder during the decode, and the last check shows it gone
    // after the job.
    EXPECT_EQ(whisper->calls[0].path.parent_path(), tmp.path());
    EXPECT_EQ(whisper->calls[0].file_seconds, 2.0);
    EXPECT_EQ(steps(events), (std::vector<Step>{{ProcessingStage::transcribing, 0, 1, 45, "whole live batch"},
                                                {ProcessingStage::done, 1, 1, 100, "2 utterances"}}));
    for (const auto& progress : events.progress()) {
        EXPECT_EQ(progress.kind, core::ProcessingKind::live_batch);
        EXPECT_EQ(progress.label, "remote: call");
    }
    expect_no_temporary_files();

    // Without turns the live job returns before sending any event, so the count stays at 2. The
    // whole-file job differs: it still reports start and done.
    EXPECT_TRUE(transcribe_live_attributed_job(batch, {}, "", context()).empty());
    EXPECT_EQ(events.progress().size(), 2u);
}

TEST_F(RecognitionJobsLive, WithoutWordTimesEachReferencedTurnIsRecognisedFromTheBatchWav) {
    const auto whisper = serve([](int call, const SeenCall&) {
        if (call == 0) return reply({segment_without_words("no times")});
        return reply({timed_segment(0.25, 0.5, "turn " + std::to_string(call))});
    });
    const auto results = transcribe_live_attributed_job(batch, turns, "live", context());
    EXPECT_EQ(texts(results), (std::vector<std::string>{"turn 1", "turn 2"}));
    EXPECT_EQ(results[0].started_at, 100.25);  // the turn was clamped to the batch's start
    EXPECT_EQ(results[1].started_at, 101.25);
    ASSERT_EQ(whisper->calls.size(), 3u);
    // The first turn runs from 99.75 to 100.5, but the batch has no audio before 100.0, so 0.5 s
    // are left to cut.
    EXPECT_EQ(whisper->calls[1].file_seconds, 0.5);
    EXPECT_EQ(whisper->calls[2].file_seconds, 1.0);
    // The fallback event counts the two turns, while the done event goes back to the single batch
    // unit.
    EXPECT_EQ(steps(events),
              (std::vector<Step>{{ProcessingStage::transcribing, 0, 1, 45, "whole live batch"},
                                 {ProcessingStage::transcribing, 0, 2, 45, "word timestamps unavailable; exact-turn fallback"},
                                 {ProcessingStage::done, 1, 1, 100, "2 utterances"}}));
    expect_no_temporary_files();
}

TEST_F(RecognitionJobsLive, CancellationIsHeardAtEachOfItsPoints) {
    struct Case {
        const char* message;
        bool cancelled_at_start;
        // Whether call 0 returns word times. Without them the job turns to the exact-turn
        // fallback, which the last two cases need.
        bool timed_words;
        int cancel_in_call;  // -1: never
        std::size_t calls;
    };
    // The scripts set the flag during a decode, so that call still finishes. In the last case call
    // 1 is the first turn, and the second turn is never decoded, which makes 2 calls.
    const std::vector<Case> cases = {
        {"Live attributed transcription was cancelled before decoding.", true, true, -1, 0},
        {"Live attributed transcription was cancelled after decoding.", false, true, 0, 1},
        {"Live attributed transcription was cancelled before fallback.", false, false, 0, 1},
        {"Live attributed transcription was cancelled during fallback.", false, false, 1, 2},
    };
    for (const Case& c : cases) {
        // Set anew for each case, since the script of the case before may have left it true.
        cancel = c.cancelled_at_start;
        RecordedEvents seen;
        RecognitionJobContext job = context();
        job.events = seen.sink();
        // A fresh model per case makes its calls count from 0 again, which cancel_in_call and the
        // expected number of calls rely on.
        const auto whisper = serve([this, c](int call, const SeenCall&) {
            if (call == c.cancel_in_call) cancel = true;
            if (call == 0 && !c.timed_words) return reply({segment_without_words("no times")});
            return reply({segment({word(" hi", 0.1, 0.4)})});
        });
        EXPECT_EQ(testing::error_text<core::CancelledError>([&] { transcribe_live_attributed_job(batch, turns, "", job); }),
                  c.message);
        EXPECT_EQ(whisper->calls.size(), c.calls) << c.message;
        for (const Step& step : steps(seen)) EXPECT_NE(step.stage, ProcessingStage::done) << c.message;
        expect_no_temporary_files();
    }
}

TEST_F(RecognitionJobsLive, TurnsThatDoNotBelongToTheBatchAreRefusedAndTheWavRemoved) {
    serve([](int, const SeenCall&) { return reply({}); });
    std::vector<core::SpeakerTurn> mixed = turns;
    // One turn from the other source is enough to refuse the whole batch, even though the first
    // turn fits.
    mixed[1].source = core::Source::self;
    EXPECT_THROW(transcribe_live_attributed_job(batch, mixed, "", context()), std::invalid_argument);
    core::AudioBatch odd = batch;
    // One extra byte leaves half a 16-bit sample at the end, and the job refuses such audio
    // instead of cutting it off.
    odd.pcm_bytes.push_back(0);
    EXPECT_THROW(transcribe_live_attributed_job(odd, turns, "", context()), std::invalid_argument);
    expect_no_temporary_files();
}

TEST_F(RecognitionJobsLive, ParakeetDecodesTheBatchAsOneWholeFile) {
    use_nemo();
    // A 2 s batch needs no further windows, so the one planned input holds the words of both
    // turns: "again" at 1.5 s is second 101.5, inside the second turn.
    nemo.plan({{"outputs", {{"whole_file__w0000.wav", nemo_output({nemo_word("hello", 0.25, 0.5), nemo_word("again", 1.5, 1.75)})}}}});
    const auto results = transcribe_live_attributed_job(batch, turns, "", context("parakeet"));
    EXPECT_EQ(texts(results), (std::vector<std::string>{"hello", "again"}));
    EXPECT_EQ(results[1].local_cluster_id, 2);
    EXPECT_EQ(nemo.record().value()["inputs"], json({{"whole_file__w0000.wav", 2.0}}));
    expect_no_temporary_files();
}

}  // namespace
}  // namespace tindrel::recognition
