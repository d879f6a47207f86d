// The per-turn jobs with a scripted Whisper model in the process's model slot: how one turn's
// segments become its result, the events of a batch, a list of turns and one turn of a file, and
// the remote batch cut by the real speaker analysis.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/wall_clock.h"
#include "fake_nemo_speech.h"
#include "recognition/parakeet_runner.h"
#include "core/worker_policy.h"
#include "recognition/model_loading.h"
#include "recognition/recognition_jobs.h"
#include "recognition/turn_recognition.h"
#include "recognition/turn_results.h"
#include "recognition_jobs_fixtures.h"
#include "speakers/voiceprint.h"
#include "support/scoped_env.h"
#include "support/test_log.h"
#include "timed_fakes.h"

namespace tindrel::recognition {
namespace {

using core::ProcessingStage;
using testing::RecordedEvents;
using testing::reply;
using testing::ScriptedWhisperModel;
using testing::segment_without_words;
using Stages = std::vector<std::pair<ProcessingStage, std::int64_t>>;

// Starts from the fixture's segment without words and sets only its times. They count seconds from
// the start of the WAV the model hears, so 0.5 in a turn that starts at 10.0 means 10.5 of the
// conversation.
WhisperSegment timed_segment(double start, double end, const std::string& text) {
    WhisperSegment made = segment_without_words(text);
    made.start = start;
    made.end = end;
    return made;
}

// A remote turn of cluster 4 with audio. The PCM is cut to the turn's span at the turn's own rate,
// so the WAV written from it lasts ended_at - started_at seconds. That needs ended_at to lie after
// started_at; a test that wants another order changes the times afterwards.
core::SpeakerTurn pcm_turn(double started_at, double ended_at) {
    core::SpeakerTurn turn = testing::remote_turn(started_at, ended_at, 4);
    turn.pcm_bytes = testing::constant_pcm(ended_at - started_at, turn.sample_rate);
    return turn;
}

// Gives each test its own temporary folder, event recorder and NeMo-Speech program. Whisper tests
// first call serve() or hand a model to the job directly, then run the job with context(), whose
// sink writes to events. The order of the members matters: binary and model take their paths from
// nemo when they are constructed, so nemo must be declared before them.
class RecognitionJobsTurns : public ::testing::Test {
protected:
    // The model the jobs load: the slot holds it under the context's key.
    std::shared_ptr<ScriptedWhisperModel> serve(ScriptedWhisperModel::Script script) {
        // The caller gets a pointer to the same model that the slot holds, so after a job it can
        // read from calls what the job asked of it.
        auto model = std::make_shared<ScriptedWhisperModel>(std::move(script));
        // This key must match the model that context() names. A job asking for another size, such
        // as "base", does not find this model and has to load its own.
        process_model_slot().put(WhisperModelKey{.model_size = "tiny"}, model);
        return model;
    }
    std::shared_ptr<ScriptedWhisperModel> serve_text(const std::string& text) {
        // Every call gets the same segment from 0.25 to 0.75 with language "en". A job over a
        // batch that starts at 100.0 therefore reports a result that starts at 100.25, which shows
        // that the times were narrowed.
        return serve([text](int, const testing::SeenCall&) {
            return reply({timed_segment(0.25, 0.75, text)}, "en", 0.5);
        });
    }

    // A context for the served model. Passing nullopt for the job id or the dialog id leaves that
    // id out, and each one switches off a kind of event. A test that needs a separate record
    // replaces the events sink of the returned context.
    RecognitionJobContext context(std::optional<std::string> job_id = "job-7",
                                  std::optional<std::int64_t> dialog_id = 3) {
        return RecognitionJobContext{.model = {.model_size = "tiny"},
                                     .job_id = std::move(job_id),
                                     .dialog_id = dialog_id,
                                     .events = events.sink()};
    }

    testing::PrivateTemporaryFolder tmp;
    // The sink handed out by context() records here for the whole test, so events of several jobs
    // add up unless a job gets its own recorder.
    RecordedEvents events;
    // Parakeet jobs find the stand-in NeMo-Speech program.
    testing::FakeNemoSpeech nemo;
    tindrel::testing::ScopedEnv binary{"TINDREL_PARAKEET_BINARY", nemo.executable().string()};
    tindrel::testing::ScopedEnv model{"TINDREL_PARAKEET_MODEL_PATH", nemo.model().string()};
};

// The text is made of the segments that hold more than white space, trimmed and joined by one
// space. The times are the turn's start plus the times of those segments, held within the turn.
// Without a voiced segment the turn keeps its full span.
TEST_F(RecognitionJobsTurns, ATurnsTextIsItsVoicedSegmentsAndItsTimesNarrowToThem) {
    struct Case {
        const char* name;
        std::vector<WhisperSegment> segments;
        std::string text;
        double started_at;  // turn 10-13
        double ended_at;
    };
    // With a turn from 10 to 13, the first case gives 10 + 0.5 = 10.5 and 10 + 2.5 = 12.5. Speech
    // after the turn would give 14.0 and 14.5, and both are held at 13.0. An end before the start
    // would give 12.0 and 11.0, and the end is raised to the start, so a result never runs
    // backwards.
    const std::vector<Case> cases = {
        {"voiced segments, a blank one between",
         {timed_segment(0.5, 1.0, "  Hello "), timed_segment(1.0, 1.2, " \t"), timed_segment(1.5, 2.5, "world.")},
         "Hello world.", 10.5, 12.5},
        {"all blank", {timed_segment(0.5, 1.0, " "), timed_segment(1.5, 2.0, "")}, "", 10.0, 13.0},
        {"no segments", {}, "", 10.0, 13.0},
        {"a start before the turn", {timed_segment(-0.3, 1.0, "early")}, "early", 10.0, 11.0},
        {"an end past the turn", {timed_segment(2.0, 5.0, "late")}, "late", 12.0, 13.0},
        {"speech after the turn", {timed_segment(4.0, 4.5, "after")}, "after", 13.0, 13.0},
        {"an end before the start", {timed_segment(2.0, 1.0, "odd")}, "odd", 12.0, 12.0},
    };
    for (const Case& c : cases) {
        // The reply carries a language even where its segments are blank or absent, and the result
        // is expected to keep it together with the empty text.
        ScriptedWhisperModel model(reply(c.segments, "de", 0.875));
        core::SpeakerTurn turn = pcm_turn(10.0, 13.0);
        // Set here so that the comparison below notices if this voiceprint is lost on the way from
        // the turn to the result.
        turn.clustering_voiceprint = core::Voiceprint{0.5};
        const double before = core::wall_clock_seconds();
        core::TranscriptionResult result = transcribe_turn(turn, model);
        EXPECT_GE(result.recognized_at, before) << c.name;
        // The time of recognition comes from the wall clock and cannot be predicted. It is checked
        // against a lower bound and then set to 0.0, so that the whole result can be compared at
        // once.
        result.recognized_at = 0.0;
        // Comparing the whole struct also covers the fields that are not listed here: they must
        // still have their default values.
        EXPECT_EQ(result, (core::TranscriptionResult{.source = core::Source::remote,
                                                     .started_at = c.started_at,
                                                     .ended_at = c.ended_at,
                                                     .language = "de",
                                                     .language_probability = 0.875,
                                                     .text = c.text,
                                                     .device_name = "call",
                                                     .speaker_voiceprint = turn.speaker_voiceprint,
                                                     .clustering_voiceprint = turn.clustering_voiceprint,
                                                     .local_cluster_id = 4,
                                                     .voiceprint_quality = voiceprint_quality(turn)}))
            << c.name;
    }
    // A turn that ends before it starts has no length to narrow into.
    ScriptedWhisperModel model(reply({timed_segment(0.5, 1.0, "x")}));
    // Built forwards first, because the length of the PCM comes from the two times; only then is
    // the end moved before the start. The segment's 10.5 to 11.0 has no room in such a turn, and
    // both times fall back to the turn's start.
    core::SpeakerTurn backwards = pcm_turn(10.0, 13.0);
    backwards.ended_at = 9.0;
    const core::TranscriptionResult result = transcribe_turn(backwards, model);
    EXPECT_EQ(result.started_at, 10.0);
    EXPECT_EQ(result.ended_at, 10.0);
}

// The model hears a file and not the PCM itself. The scripted model notes the path, the length and
// the options during the call, since the file is gone once transcribe_turn returns.
TEST_F(RecognitionJobsTurns, ATurnIsHeardFromItsTemporaryWavWithTheProgramsOptions) {
    ScriptedWhisperModel model(reply({timed_segment(0.0, 1.0, "hi")}));
    transcribe_turn(pcm_turn(0.0, 1.5), model);
    ASSERT_EQ(model.calls.size(), 1u);
    EXPECT_EQ(model.calls[0].path.parent_path(), tmp.path());
    // 1.5 seconds shows that the whole PCM reached the file and that its header carries the right
    // rate; a wrong rate would change the length.
    EXPECT_EQ(model.calls[0].file_seconds, 1.5);
    EXPECT_EQ(model.calls[0].options,
              (WhisperOptions{.vad_filter = false, .condition_on_previous_text = true, .beam_size = 2}));
    EXPECT_EQ(testing::temp_wav_count(tmp.path()), 0);
}

// An argument error makes transcribe_turn try again with fewer options, while another kind of
// error goes straight to the caller. On each of these paths the temporary WAV has to be removed.
TEST_F(RecognitionJobsTurns, OptionsTheEngineRefusesAreDroppedAndOtherFailuresLeaveNoFile) {
    // The engine knows neither beam search nor the previous text.
    ScriptedWhisperModel tolerant([](int, const testing::SeenCall& seen) {
        // Each refusal names one option, the first of the list that is still present. The first
        // call fails on beam_size, the second on condition_on_previous_text, and the third has
        // neither and succeeds, which makes the three calls expected below.
        for (const WhisperOption option :
             {WhisperOption::beam_size, WhisperOption::condition_on_previous_text}) {
            if (has_option(seen.options, option)) {
                throw WhisperArgumentError("unknown option " + std::string(whisper_option_name(option)));
            }
        }
        return reply({timed_segment(0.0, 1.0, "plain")});
    });
    EXPECT_EQ(transcribe_turn(pcm_turn(0.0, 1.0), tolerant).text, "plain");
    EXPECT_EQ(tolerant.calls.size(), 3u);
    EXPECT_FALSE(tolerant.calls.back().options.beam_size);
    // This tests that the option is still present, not its value, which is false. Only the refused
    // options may be dropped.
    EXPECT_TRUE(tolerant.calls.back().options.vad_filter);

    // The refusal comes whatever the options are, so dropping options cannot help and the argument
    // error must reach the caller in the end. The return type is spelled out because a lambda that
    // only throws would otherwise be deduced to return void.
    ScriptedWhisperModel strict([](int, const testing::SeenCall&) -> WhisperTranscription {
        throw WhisperArgumentError("unknown option vad_filter");
    });
    EXPECT_THROW(transcribe_turn(pcm_turn(0.0, 1.0), strict), WhisperArgumentError);
    ScriptedWhisperModel broken([](int, const testing::SeenCall&) -> WhisperTranscription {
        throw std::runtime_error("decoder failed");
    });
    EXPECT_THROW(transcribe_turn(pcm_turn(0.0, 1.0), broken), std::runtime_error);
    // Counted once after all three models, so it covers the retried success as well as both
    // failures.
    EXPECT_EQ(testing::temp_wav_count(tmp.path()), 0);
}

// A batch of the self source is not cut by speakers. It is recognised as one turn, and the answer
// holds a single result instead of a list. Progress goes from 45 to 95 around that turn and then
// to 100 for done.
TEST_F(RecognitionJobsTurns, ASelfBatchGivesOneResultOneTurnEventAndProgress45To100) {
    serve_text("hello");
    const core::AudioBatch batch{.source = core::Source::self,
                                 .started_at = 100.0,
                                 .ended_at = 101.0,
                                 .sample_rate = 16000,
                                 .pcm_bytes = testing::constant_pcm(1.0, 16000),
                                 .device_name = "mic",
                                 .local_cluster_id = 2};
    const BatchTranscription answer = transcribe_batch(batch, context());
    ASSERT_TRUE(std::holds_alternative<core::TranscriptionResult>(answer));
    const core::TranscriptionResult& result = std::get<core::TranscriptionResult>(answer);
    EXPECT_EQ(result.text, "hello");
    EXPECT_EQ(result.source, core::Source::self);
    EXPECT_EQ(result.started_at, 100.25);
    EXPECT_EQ(result.local_cluster_id, 2);

    EXPECT_EQ(events.stages(), (Stages{{ProcessingStage::transcribing, 45},
                                       {ProcessingStage::transcribing, 95},
                                       {ProcessingStage::done, 100}}));
    EXPECT_EQ(events.details(), (std::vector<std::string>{"0/1", "1/1", "<none>"}));
    // The label joins the batch's source and its device name, and the job id and kind are the same
    // on every progress event of the job.
    for (const core::ProcessingProgress& progress : events.progress()) {
        EXPECT_EQ(progress.label, "self: mic");
        EXPECT_EQ(progress.kind, core::ProcessingKind::live_batch);
        EXPECT_EQ(progress.job_id, "job-7");
    }
    // The event carries the same result that the caller gets. Turns count from 1, and a live batch
    // belongs to no file, so file_index stays empty.
    EXPECT_EQ(events.turn_results(), (std::vector<core::TranscribedTurnResult>{{.job_id = "job-7",
                                                                                .dialog_id = 3,
                                                                                .result = result,
                                                                                .file_index = std::nullopt,
                                                                                .turn_index = 1,
                                                                                .total_turns = 1}}));
    // Assignment plans come from the speaker analysis, which this source does not go through.
    EXPECT_TRUE(events.plans().empty());
    EXPECT_EQ(testing::temp_wav_count(tmp.path()), 0);
}

// The two ids act independently: progress needs a job id, turn results need a dialog id. Leaving
// one out silences its own events and the other kind still goes out.
TEST_F(RecognitionJobsTurns, WithoutAJobIdNoProgressAndWithoutADialogIdNoTurnResults) {
    serve_text("hello");
    const core::AudioBatch batch{.sample_rate = 16000, .pcm_bytes = testing::constant_pcm(0.5, 16000)};
    transcribe_batch(batch, context(std::nullopt, 3));
    EXPECT_TRUE(events.progress().empty());
    ASSERT_EQ(events.turn_results().size(), 1u);
    // A turn result has no empty state for the job id, so a job without one reports an empty
    // string.
    EXPECT_EQ(events.turn_results()[0].job_id, "");

    // A fresh recorder keeps the turn result of the first job out of the check that the second job
    // sends none.
    RecordedEvents without_dialog;
    RecognitionJobContext job = context("job", std::nullopt);
    job.events = without_dialog.sink();
    transcribe_batch(batch, job);
    EXPECT_EQ(without_dialog.progress().size(), 3u);
    EXPECT_TRUE(without_dialog.turn_results().empty());
}

// Progress shares the 50 points between 45 and 95 evenly among the turns, whatever their length.
// Each turn first sends its result and then the progress that includes it.
TEST_F(RecognitionJobsTurns, AListOfTurnsReportsEachTurnInOrderFrom45To95) {
    // One worker: the turns are recognised here, in order, by the given model.
    const tindrel::testing::ScopedEnv one_worker(core::TRANSCRIPTION_WORKERS_ENV, "1");
    for (const int count : {3, 4}) {
        RecordedEvents seen;
        RecognitionJobContext job = context();
        job.events = seen.sink();
        std::vector<core::SpeakerTurn> turns;
        for (int i = 0; i < count; ++i) turns.push_back(pcm_turn(10.0 * i, 10.0 * i + 1.0));
        // The script's call number starts at 0, so the text "turn 1" belongs to the first call.
        // Checking the last text against the count shows that the results stand in the order of
        // the turns.
        auto model = std::make_shared<ScriptedWhisperModel>(
            [](int call, const testing::SeenCall&) { return reply({timed_segment(0.0, 0.5, "turn " + std::to_string(call + 1))}); });
        // The model is passed in as the last argument here, so this job does not depend on what
        // the process's slot holds.
        const auto results = transcribe_turns(
            turns, job, TurnListPlace{.kind = core::ProcessingKind::media_import, .label = "call.wav", .file_index = 2},
            model);
        ASSERT_EQ(results.size(), static_cast<std::size_t>(count));
        EXPECT_EQ(results.back().text, "turn " + std::to_string(count));

        // The share of the 50 points is rounded before 45 is added. For three turns 16.67 becomes
        // 17 and gives 62. For four turns the halves go to the even number: 12.5 becomes 12 and
        // gives 57, and 37.5 becomes 38 and gives 83. Rounding the sum instead would give other
        // values.
        Stages expected = count == 3 ? Stages{{ProcessingStage::transcribing, 45},
                                              {ProcessingStage::transcribing, 62},
                                              {ProcessingStage::transcribing, 78},
                                              {ProcessingStage::transcribing, 95}}
                                     : Stages{{ProcessingStage::transcribing, 45},
                                              {ProcessingStage::transcribing, 57},
                                              {ProcessingStage::transcribing, 70},
                                              {ProcessingStage::transcribing, 83},
                                              {ProcessingStage::transcribing, 95}};
        expected.emplace_back(ProcessingStage::done, 100);
        EXPECT_EQ(seen.stages(), expected) << count << " turns";
        // Turn results come before the progress that counts them, in turn order.
        std::vector<std::int64_t> order;
        // order grows with each turn result, so its size is the number of results seen so far.
        // Every progress event must state exactly that number: 0 at 45 percent, and the full count
        // at 95 and at done.
        for (const RecognitionEvent& event : seen.all()) {
            if (const auto* turn = std::get_if<core::TranscribedTurnResult>(&event)) {
                order.push_back(turn->turn_index);
                EXPECT_EQ(turn->file_index, 2);
                EXPECT_EQ(turn->total_turns, count);
                // turn_index counts from 1 while the results count from 0.
                EXPECT_EQ(turn->result, results[static_cast<std::size_t>(turn->turn_index - 1)]);
            } else if (const auto* progress = std::get_if<core::ProcessingProgress>(&event)) {
                EXPECT_EQ(progress->completed_units, static_cast<std::int64_t>(order.size()));
            }
        }
        EXPECT_EQ(order.size(), static_cast<std::size_t>(count));
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    }
}

// An empty list skips the range from 45 to 95 and reports 100 at once. The model is still loaded
// before done, though nothing is decoded with it.
TEST_F(RecognitionJobsTurns, NoTurnsReport100AndNothingElseButStillNeedTheirModel) {
    const auto model = serve_text("unused");
    EXPECT_TRUE(transcribe_turns({}, context()).empty());
    EXPECT_EQ(events.stages(), (Stages{{ProcessingStage::transcribing, 100}, {ProcessingStage::done, 100}}));
    EXPECT_EQ(events.details(), (std::vector<std::string>{"0 turns", "<none>"}));
    EXPECT_TRUE(model->calls.empty());

    // A model that cannot be loaded fails the job before its "done".
    RecordedEvents unloadable;
    RecognitionJobContext job = context();
    // The slot holds a model under "tiny" only, so asking for "base" forces a load from the path,
    // which does not exist. With "tiny" the served model could hide the wrong path.
    job.model.model_size = "base";
    job.model_path = tmp.path() / "no-such-model";
    job.events = unloadable.sink();
    EXPECT_EQ(testing::error_text<std::exception>([&] { transcribe_turns({}, job); }),
              "The Whisper model path does not exist: " + job.model_path->string());
    EXPECT_EQ(unloadable.stages(), (Stages{{ProcessingStage::transcribing, 100}}));
}

// Turn 2 of 4 starts with one turn counted as complete, 45 + 12 = 57, and ends with two, 45 + 25 =
// 70. The job works out these numbers from its place alone, so turns of one file can run as
// separate jobs. It sends no done event.
TEST_F(RecognitionJobsTurns, TheTurnJobForTurn2Of4Reports57ThenItsResultThen70) {
    serve_text("second");
    const TurnJobPlace place{.label = "call.wav", .file_index = 1, .turn_index = 2, .total_turns = 4};
    const core::TranscriptionResult result = transcribe_turn_job(pcm_turn(20.0, 22.0), place, context());
    EXPECT_EQ(result.text, "second");
    ASSERT_EQ(events.all().size(), 3u);
    EXPECT_EQ(events.stages(), (Stages{{ProcessingStage::transcribing, 57}, {ProcessingStage::transcribing, 70}}));
    // The detail names the turn being worked on and stays the same, while completed_units moves
    // from 1 to 2.
    EXPECT_EQ(events.details(), (std::vector<std::string>{"2/4", "2/4"}));
    EXPECT_EQ(events.progress()[0].completed_units, 1);
    EXPECT_EQ(events.progress()[1].completed_units, 2);
    EXPECT_EQ(events.progress()[0].kind, core::ProcessingKind::media_import);
    ASSERT_TRUE(std::holds_alternative<core::TranscribedTurnResult>(events.all()[1]));
    EXPECT_EQ(std::get<core::TranscribedTurnResult>(events.all()[1]),
              (core::TranscribedTurnResult{.job_id = "job-7",
                                           .dialog_id = 3,
                                           .result = result,
                                           .file_index = 1,
                                           .turn_index = 2,
                                           .total_turns = 4}));
}

// The job reports its start at 78, which is 45 plus 33 for two of three turns, and then fails.
// Neither a turn result nor the closing 95 may follow, and the error must reach the caller after
// it is logged.
TEST_F(RecognitionJobsTurns, AFailedTurnJobIsLoggedWithItsTraceAndPassesOn) {
    // Created before the job runs, so that the started line is captured along with the failure.
    tindrel::testing::TestLog log;
    serve([](int, const testing::SeenCall&) -> WhisperTranscription { throw std::runtime_error("decoder broke"); });
    const TurnJobPlace place{.label = "call.wav", .turn_index = 3, .total_turns = 3};
    EXPECT_THROW(transcribe_turn_job(pcm_turn(0.0, 1.0), place, context()), std::runtime_error);
    EXPECT_EQ(events.stages(), (Stages{{ProcessingStage::transcribing, 78}}));
    EXPECT_TRUE(events.turn_results().empty());
    const std::string text = log.text();
    EXPECT_NE(text.find("transcribe_turn started job_id=job-7 turn=3/3 label=call.wav"), std::string::npos) << text;
    EXPECT_NE(text.find("transcribe_turn failed job_id=job-7 turn=3/3 label=call.wav"), std::string::npos) << text;
    EXPECT_NE(text.find("decoder broke"), std::string::npos) << text;
    EXPECT_EQ(testing::temp_wav_count(tmp.path()), 0);
}

// Silence gives the analysis nothing to cut, so the batch is kept whole and takes over its own
// voiceprint and cluster. The events must come in this order: analysis progress, the plan, then
// recognition.
TEST_F(RecognitionJobsTurns, ARemoteBatchWithoutSpeechIsOneTurnOfTheWholeBatchWithItsVoice) {
    serve_text("quiet");
    // Two seconds of zeros: 16000 samples of 2 bytes make 32000 bytes a second, which agrees with
    // the span from 200 to 202.
    core::AudioBatch batch{.source = core::Source::remote,
                           .started_at = 200.0,
                           .ended_at = 202.0,
                           .sample_rate = 16000,
                           .pcm_bytes = core::PcmBytes(2 * 32000, 0),
                           .device_name = "Speakers",
                           .speaker_voiceprint = core::Voiceprint{0.6, 0.8},
                           .local_cluster_id = 5};
    const BatchTranscription answer = transcribe_batch(batch, context());
    // A remote batch answers with a list even when it holds a single turn, unlike a self batch.
    ASSERT_TRUE(std::holds_alternative<std::vector<core::TranscriptionResult>>(answer));
    const auto& results = std::get<std::vector<core::TranscriptionResult>>(answer);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].speaker_voiceprint, batch.speaker_voiceprint);
    EXPECT_EQ(results[0].local_cluster_id, 5);
    EXPECT_EQ(results[0].started_at, 200.25);

    const std::vector<RecognitionEvent> all = events.all();
    ASSERT_FALSE(all.empty());
    const auto& first = std::get<core::ProcessingProgress>(all.front());
    EXPECT_EQ(first.stage, ProcessingStage::speech_scan);
    EXPECT_EQ(first.percent, 0);
    EXPECT_EQ(first.completed_units, 0);
    EXPECT_EQ(first.total_units, 1);
    EXPECT_EQ(first.label, "remote: Speakers");
    // The plan comes after the analysis and before any recognition.
    ASSERT_EQ(events.plans().size(), 1u);
    const auto plan_at = std::find_if(all.begin(), all.end(), [](const RecognitionEvent& event) {
        return std::holds_alternative<core::SpeakerAssignmentPlan>(event);
    });
    // Walks all events and compares each progress event's place with the plan's. Stages other than
    // transcribing and done must lie before the plan, and those two after it. Turn results carry
    // no stage and are passed over.
    for (auto event = all.begin(); event != all.end(); ++event) {
        const auto* progress = std::get_if<core::ProcessingProgress>(&*event);
        if (!progress) continue;
        const bool analysis = progress->stage != ProcessingStage::transcribing && progress->stage != ProcessingStage::done;
        EXPECT_EQ(analysis, event < plan_at) << core::to_text(progress->stage);
        if (analysis) {
            // The analysis has the range up to 45, where recognition starts, so the percent does
            // not fall back between the two. An event without a percent counts as 0 and passes.
            EXPECT_LE(progress->percent.value_or(0), 45);
        }
    }
    const core::SpeakerAssignmentPlan plan = events.plans()[0];
    ASSERT_EQ(plan.cluster_results.size(), 1u);
    // The plan is made before recognition, so it has the whole span from 200.0, while the
    // recognised result above starts at 200.25.
    EXPECT_EQ(plan.cluster_results[0].started_at, 200.0);
    EXPECT_EQ(plan.cluster_results[0].ended_at, 202.0);
    EXPECT_EQ(plan.kind, core::ProcessingKind::live_batch);

    // Without a voice of its own the batch's turn gets the voiceprint of its PCM (none for silence),
    // and then no plan goes out.
    RecordedEvents second;
    RecognitionJobContext job = context();
    job.events = second.sink();
    batch.speaker_voiceprint.reset();
    const auto unvoiced = std::get<std::vector<core::TranscriptionResult>>(transcribe_batch(batch, job));
    ASSERT_EQ(unvoiced.size(), 1u);
    EXPECT_EQ(unvoiced[0].speaker_voiceprint, speakers::extract_voiceprint(batch.pcm_bytes, 16000));
    EXPECT_TRUE(second.plans().empty());
}

// Only the cutting half of a batch job: it returns turns for a later recognition, so no model is
// served here. A self batch passes through as one turn without an event; a remote one reports its
// analysis and its plan.
TEST_F(RecognitionJobsTurns, AnalysingABatchCutsWithoutRecognising) {
    const core::AudioBatch self{.source = core::Source::self,
                                .started_at = 5.0,
                                .ended_at = 6.5,
                                .sample_rate = 16000,
                                .pcm_bytes = testing::constant_pcm(1.5, 16000),
                                .device_name = "mic"};
    const std::vector<core::SpeakerTurn> one = analyze_batch_job(self, context());
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].pcm_bytes, self.pcm_bytes);
    // The speech duration is the length of the batch, here 1.5 seconds. The silent remote batch
    // below likewise counts its full 2.0 seconds when it is kept whole.
    EXPECT_EQ(one[0].speech_duration, 1.5);
    EXPECT_EQ(one[0].device_name, "mic");
    EXPECT_TRUE(events.all().empty());

    const core::AudioBatch silent{.source = core::Source::remote,
                                  .started_at = 5.0,
                                  .ended_at = 7.0,
                                  .sample_rate = 16000,
                                  .pcm_bytes = core::PcmBytes(2 * 32000, 0),
                                  .speaker_voiceprint = core::Voiceprint{1.0, 0.0},
                                  .local_cluster_id = 8};
    const std::vector<core::SpeakerTurn> whole = analyze_batch_job(silent, context());
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].source, core::Source::remote);
    EXPECT_EQ(whole[0].speech_duration, 2.0);
    EXPECT_EQ(whole[0].local_cluster_id, 8);
    // The self batch before sent nothing to this recorder, so the one plan belongs to the remote
    // batch.
    EXPECT_EQ(events.plans().size(), 1u);
    EXPECT_EQ(events.progress().front().stage, ProcessingStage::speech_scan);
    for (const core::ProcessingProgress& progress : events.progress()) {
        EXPECT_NE(progress.stage, ProcessingStage::transcribing);
        EXPECT_NE(progress.stage, ProcessingStage::done);
    }
}

// With Parakeet the turns of a job go to the program together as one WAV each, and its answers are
// matched back to the turns by file name. Events and percentages are the same as for three Whisper
// turns.
TEST_F(RecognitionJobsTurns, ParakeetHearsAllTurnsOfAJobInOneProcess) {
    using testing::nemo_output;
    using testing::nemo_word;
    // The item number in the file name is the turn's index from 0. Nothing is planned for
    // item_0001, so the second turn comes back without words.
    nemo.plan({{"outputs",
                {{"item_0000__w0000.wav", nemo_output({nemo_word("Hello", 0.25, 0.5), nemo_word("world", 0.75, 1.0)},
                                                      {"en"})},
                 {"item_0002__w0000.wav", nemo_output({nemo_word("late", 0.5, 0.75)})}}}});
    const std::vector<core::SpeakerTurn> turns = {pcm_turn(10.0, 11.0), pcm_turn(20.0, 21.5), pcm_turn(30.0, 31.0)};
    RecognitionJobContext job = context();
    job.model.model_size = "parakeet";
    const auto results = transcribe_turns(turns, job);

    struct Heard {
        std::string text;
        double started_at;
        double ended_at;
        std::optional<std::string> language;
        bool operator==(const Heard&) const = default;
    };
    std::vector<Heard> heard;
    for (const auto& result : results) heard.push_back({result.text, result.started_at, result.ended_at, result.language});
    // The times come from the first and last word: 10 + 0.25 to 10 + 1.0, and 30 + 0.5 to 30 +
    // 0.75. A language appears only where the output named one.
    EXPECT_EQ(heard, (std::vector<Heard>{{"Hello world", 10.25, 11.0, "en"},
                                         {"", 20.0, 21.5, std::nullopt},  // no words: the whole turn
                                         {"late", 30.5, 30.75, std::nullopt}}));
    EXPECT_EQ(results[0].voiceprint_quality, voiceprint_quality(turns[0]));
    // One process heard the three turns' WAVs.
    EXPECT_EQ(nemo.record().value()["inputs"],
              nlohmann::json({{"item_0000__w0000.wav", 1.0}, {"item_0001__w0000.wav", 1.5}, {"item_0002__w0000.wav", 1.0}}));
    EXPECT_EQ(events.stages(), (Stages{{ProcessingStage::transcribing, 45},
                                       {ProcessingStage::transcribing, 62},
                                       {ProcessingStage::transcribing, 78},
                                       {ProcessingStage::transcribing, 95},
                                       {ProcessingStage::done, 100}}));
    EXPECT_EQ(events.turn_results().size(), 3u);
    EXPECT_EQ(testing::temp_wav_count(tmp.path()), 0);
    // The program's own working files must be gone too, not just the turns' WAVs.
    EXPECT_EQ(tmp.count("tindrel-parakeet-"), 0);
}

// The job asks its cancelled callback while the program runs. An answer of true stops the program
// and raises ParakeetCancelledError; a callback that throws must not end the job.
TEST_F(RecognitionJobsTurns, AParakeetTurnJobStopsWhenItsCancelEventIsSetAndOnlyThen) {
    const TurnJobPlace place{.label = "call.wav", .turn_index = 1, .total_turns = 2};
    RecognitionJobContext job = context();
    job.model.model_size = "parakeet";

    // An event that cannot be read counts as not set.
    nemo.plan({{"default", testing::nemo_output({testing::nemo_word("fine", 0.25, 0.5)})}});
    job.cancelled = []() -> bool { throw std::runtime_error("manager gone"); };
    EXPECT_EQ(transcribe_turn_job(pcm_turn(0.0, 1.0), place, job).text, "fine");

    RecordedEvents cancelled;
    job.events = cancelled.sink();
    // The program would sleep far longer than the test should take, so the job can end early only
    // by being cancelled while the program is running.
    nemo.plan({{"sleep", 120}});
    job.cancelled = [this] { return nemo.record().has_value(); };  // set once NeMo-Speech runs
    EXPECT_THROW(transcribe_turn_job(pcm_turn(0.0, 1.0), place, job), ParakeetCancelledError);
    // Turn 1 of 2 reports its start at 45. The 70 that would follow its end must not appear, as
    // the turn has no result.
    EXPECT_EQ(cancelled.stages(), (Stages{{ProcessingStage::transcribing, 45}}));
    EXPECT_TRUE(cancelled.turn_results().empty());
    EXPECT_EQ(testing::temp_wav_count(tmp.path()), 0);
    EXPECT_EQ(tmp.count("tindrel-parakeet-"), 0);
}

// A path in the context is compared with the installation that the environment names. A different
// one is refused before the program starts, which the empty record shows; the same path given
// explicitly is accepted.
TEST_F(RecognitionJobsTurns, AParakeetModelPathOtherThanTheVerifiedOneStartsNothing) {
    RecognitionJobContext job = context();
    job.model.model_size = "parakeet";
    job.model_path = tmp.path() / "other.gguf";
    EXPECT_EQ(testing::error_text<std::runtime_error>([&] { transcribe_turns({pcm_turn(0.0, 1.0)}, job); }),
              "The selected Parakeet model path does not match the verified pinned NeMo-Speech installation.");
    EXPECT_FALSE(nemo.record().has_value());
    job.model_path = nemo.model();
    EXPECT_EQ(transcribe_turns({pcm_turn(0.0, 1.0)}, job).size(), 1u);
}

}  // namespace
}  // namespace tindrel::recognition
