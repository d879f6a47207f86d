// The processing pipeline in the real window over a real store: turns saved once and strictly in
// turn order, held until their job's speaker plan exists, shown in the real chat; a failed save
// (an SQLite trigger refusing the row) with its popup answered by the test, while the drain timer
// keeps firing; terminal, discarded and closing jobs; the processing bar.
#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "controller_context.h"
#include "popup_answers.h"
#include "ui/processing/processing_pipeline.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using core::ProcessingKind;
using core::ProcessingProgress;
using core::ProcessingStage;
using core::TranscribedTurnResult;
using recognition::RecognitionEvent;

// The service queues as the test fills them, and what the pipeline asked of them.
class QueuedSources : public ProcessingSources {
public:
    std::deque<RecognitionEvent> transcription;
    std::deque<RecognitionEvent> media;
    std::vector<std::string> calls;
    std::vector<core::ModelLoadProgress> model_load_progress;
    bool transcription_fails = false;
    bool model_loading = false;

    void drain_model_download_events() override { calls.push_back("download"); }
    std::vector<RecognitionEvent> drain_transcription_events() override {
        calls.push_back("transcription");
        if (transcription_fails) throw std::runtime_error("queue unreadable");
        return take(transcription);
    }
    std::vector<RecognitionEvent> drain_media_import_events() override {
        calls.push_back("media");
        return take(media);
    }
    void handle_model_load_progress(const core::ModelLoadProgress& progress) override {
        model_load_progress.push_back(progress);
    }
    bool model_load_running() const override { return model_loading; }

private:
    static std::vector<RecognitionEvent> take(std::deque<RecognitionEvent>& queue) {
        std::vector<RecognitionEvent> events(queue.begin(), queue.end());
        queue.clear();
        return events;
    }
};

// The job owners of the controllers to come: live jobs hold an envelope, whose completion is
// noted with what the processing bar showed then.
class NotedOwners : public JobOwners {
public:
    explicit NotedOwners(const QProgressBar& bar) : bar_(bar) {}

    std::set<std::string> live_jobs;
    std::map<std::string, std::int64_t> import_saved_turns;
    std::vector<std::string> completed;
    std::vector<std::string> bar_when_completed;
    std::vector<std::string> dropped;
    std::int64_t queue_count = 0;
    int worker_limit = 1;
    int target_workers = 1;

    bool has_import_item(const std::string& job_id) const override { return import_saved_turns.contains(job_id); }
    std::optional<std::int64_t> count_saved_turn(const std::string& job_id) override {
        const auto found = import_saved_turns.find(job_id);
        if (found == import_saved_turns.end()) return std::nullopt;
        return ++found->second;
    }
    std::function<void()> release_job(const std::string& job_id, bool complete_envelope) override {
        if (!live_jobs.erase(job_id)) return {};
        if (!complete_envelope) {
            dropped.push_back(job_id);
            return {};
        }
        return [this, job_id] {
            completed.push_back(job_id);
            bar_when_completed.push_back(text_of(bar_.text()));
        };
    }
    void show_import_progress(const ProcessingProgress&) override {}
    std::int64_t import_queue_count() const override { return queue_count; }
    int import_worker_limit() const override { return worker_limit; }
    int import_target_workers() const override { return target_workers; }

private:
    const QProgressBar& bar_;
};

class Pipeline : public WindowTest {
protected:
    Pipeline() {
        window_ = build_window();
        show_at(*window_, 1000, 700);
        settle();
        own_ = std::make_unique<ControllerContext>(*window_);
        owners_ = std::make_unique<NotedOwners>(*window_->widgets().processing_progress);
        timer_.setInterval(150);
        QObject::connect(&timer_, &QTimer::timeout, [this] { ++ticks_; });
        pipeline_ = std::make_unique<ProcessingPipeline>(own_->context, own_->operation, window_->widgets(),
                                                         *window_, window_->chat_panel(), sources_, *owners_,
                                                         &timer_);
        timer_.start();
    }

    // A dialog, opened in the chat when `shown`.
    std::int64_t dialog(bool shown = true) {
        const std::int64_t id = repository().create_dialog("Созвон").id;
        if (shown) window_->open_dialog_in_chat(id);
        return id;
    }

    // A live job of `dialog_id`, as its controller records it.
    std::string live_job(std::int64_t dialog_id) {
        const std::string job = ProcessingPipeline::new_job_id("live");
        pipeline_->record_job_dialog(job, dialog_id);
        owners_->live_jobs.insert(job);
        return job;
    }

    static TranscribedTurnResult turn(const std::string& job, std::int64_t dialog_id, std::int64_t index,
                                      std::string text, std::optional<std::int64_t> cluster = std::nullopt,
                                      std::int64_t total = 5) {
        TranscribedTurnResult event;
        event.job_id = job;
        event.dialog_id = dialog_id;
        event.turn_index = index;
        event.total_turns = total;
        event.result.source = core::Source::remote;
        event.result.started_at = 1'700'000'000.0 + static_cast<double>(index) * 2.0;
        event.result.ended_at = event.result.started_at + 1.5;
        event.result.recognized_at = event.result.ended_at + 0.5;
        event.result.text = std::move(text);
        event.result.local_cluster_id = cluster;
        return event;
    }

    // Handed over on the transcription queue and drained.
    void deliver(std::vector<RecognitionEvent> events) {
        for (RecognitionEvent& event : events) sources_.transcription.push_back(std::move(event));
        pipeline_->drain_processing_events();
    }

    // The dialog's stored texts in the order they were saved.
    std::vector<std::string> saved_texts(std::int64_t dialog_id) {
        std::vector<core::Utterance> rows = repository().list_utterances(dialog_id);
        std::ranges::sort(rows, {}, &core::Utterance::id);
        std::vector<std::string> texts;
        for (const core::Utterance& row : rows) texts.push_back(row.text);
        return texts;
    }

    std::map<std::string, std::optional<std::int64_t>> speaker_by_text(std::int64_t dialog_id) {
        std::map<std::string, std::optional<std::int64_t>> speakers;
        for (const core::Utterance& row : repository().list_utterances(dialog_id)) speakers[row.text] = row.speaker_id;
        return speakers;
    }

    std::string bar_text() const { return text_of(window_->widgets().processing_progress->text()); }

    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<ControllerContext> own_;
    QueuedSources sources_;
    std::unique_ptr<NotedOwners> owners_;
    QTimer timer_;
    int ticks_ = 0;
    std::unique_ptr<ProcessingPipeline> pipeline_;
};

TEST(ProcessingJobIds, AreThePrefixAndAFreshVersion4Uuid) {
    const std::string first = ProcessingPipeline::new_job_id("live");
    const std::string second = ProcessingPipeline::new_job_id("live");
    EXPECT_THAT(first, ::testing::MatchesRegex("live-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
    EXPECT_NE(first, second);
    EXPECT_THAT(ProcessingPipeline::new_job_id("model-download"), ::testing::StartsWith("model-download-"));
}

TEST(TerminalJobHistory, ForgetsTheOldestIdOnlyBeyondItsBound) {
    struct Case {
        std::string name;
        std::size_t later_ids;
        bool repeat_first_on_the_way;
        bool first_still_known;
    };
    const std::vector<Case> cases{
        {"4095 later ids", TERMINAL_PROCESSING_JOB_HISTORY - 1, false, true},
        {"4096 later ids", TERMINAL_PROCESSING_JOB_HISTORY, false, false},
        {"remembering an id again does not make it newer", TERMINAL_PROCESSING_JOB_HISTORY, true, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TerminalJobHistory history;
        history.remember("first");
        history.remember("");
        for (std::size_t i = 0; i < row.later_ids; ++i) {
            history.remember("job-" + std::to_string(i));
            if (row.repeat_first_on_the_way && i == 10) history.remember("first");
        }
        EXPECT_EQ(history.contains("first"), row.first_still_known);
        EXPECT_FALSE(history.contains(""));
        EXPECT_TRUE(history.contains("job-0"));
        EXPECT_LE(history.size(), TERMINAL_PROCESSING_JOB_HISTORY);
    }
}

// Turns arrive in any order, twice, empty, or never (marked terminal); they are saved once, in
// turn order, each as soon as every earlier turn is done.
TEST_F(Pipeline, TurnsAreSavedOnceAndStrictlyInTurnOrder) {
    struct Step {
        std::int64_t index;
        std::string text;  // "" an empty result; "<terminal>" marked terminal
        std::size_t saved_after;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<std::string> saved;
    };
    const std::string terminal = "<terminal>";
    const std::vector<Case> cases{
        {"a later turn waits for the earlier ones",
         {{3, "три", 0}, {1, "один", 1}, {2, "два", 3}},
         {"один", "два", "три"}},
        {"a terminal turn lets the next one follow",
         {{3, "три", 0}, {1, "один", 1}, {2, terminal, 2}},
         {"один", "три"}},
        {"a second arrival of a saved turn is dropped",
         {{1, "один", 1}, {1, "один снова", 1}, {2, "два", 2}},
         {"один", "два"}},
        {"the first arrival of a waiting turn wins",
         {{2, "два", 0}, {2, "два снова", 0}, {1, "один", 2}},
         {"один", "два"}},
        {"an empty turn stores nothing and lets the next follow", {{2, "два", 0}, {1, "", 1}}, {"два"}},
        {"a turn arriving after it was marked terminal is dropped",
         {{1, terminal, 0}, {1, "поздно", 0}, {2, "два", 1}},
         {"два"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::int64_t dialog_id = dialog();
        const std::string job = live_job(dialog_id);
        for (const Step& step : row.steps) {
            if (step.text == terminal) {
                pipeline_->mark_turn_terminal(job, step.index, 5);
            } else {
                deliver({turn(job, dialog_id, step.index, step.text)});
            }
            EXPECT_EQ(saved_texts(dialog_id).size(), step.saved_after) << "after turn " << step.index;
        }
        EXPECT_EQ(saved_texts(dialog_id), row.saved);
        // The shown chat got a bubble for every saved turn.
        EXPECT_EQ(window_->chat_panel().transcript().utterances.size(), row.saved.size());
        EXPECT_TRUE(pipeline_->jobs().streamed_job_ids.contains(job));
    }
}

// Turns of local clusters wait for their job's plan; then a provisional cluster gets one new
// speaker for all its turns, a cluster the plan maps keeps that speaker over the result's own, and
// a cluster neither mapped nor provisional is stored without one. A second plan plans nothing.
TEST_F(Pipeline, ClusterTurnsWaitForThePlanAndShareTheSpeakersItGives) {
    const std::int64_t dialog_id = dialog();
    const std::string job = live_job(dialog_id);
    const std::int64_t known = repository().create_speaker();
    const std::int64_t other = repository().create_speaker();

    std::vector<RecognitionEvent> early;
    early.push_back(turn(job, dialog_id, 2, "вторая", 1));
    early.push_back(turn(job, dialog_id, 1, "первая", 1));
    early.push_back(turn(job, dialog_id, 3, "короткая", 2));
    TranscribedTurnResult mapped = turn(job, dialog_id, 4, "известная", 3);
    mapped.result.assigned_speaker_id = other;
    early.push_back(mapped);
    TranscribedTurnResult plain = turn(job, dialog_id, 5, "без кластера");
    plain.result.assigned_speaker_id = other;
    early.push_back(plain);
    deliver(std::move(early));
    EXPECT_TRUE(saved_texts(dialog_id).empty());
    ASSERT_TRUE(pipeline_->jobs().pending_turn_results.contains(job));
    EXPECT_EQ(pipeline_->jobs().pending_turn_results.at(job).size(), 4U);

    // Cluster 1 speaks long enough for a speaker of its own, cluster 2 does not, cluster 3 is a
    // known speaker.
    const auto member = [&](std::int64_t cluster, double seconds, std::optional<std::int64_t> speaker) {
        core::TranscriptionResult result = turn(job, dialog_id, 1, "x", cluster).result;
        result.ended_at = result.started_at + seconds;
        result.speaker_voiceprint = core::Voiceprint{0.1 * static_cast<double>(cluster), 0.5, 0.2, 0.9};
        result.assigned_speaker_id = speaker;
        return result;
    };
    core::SpeakerAssignmentPlan plan{.job_id = job, .dialog_id = dialog_id, .kind = ProcessingKind::live_batch};
    plan.cluster_results = {member(1, 8.0, std::nullopt), member(2, 1.0, std::nullopt), member(3, 2.0, known)};
    deliver({plan});
    EXPECT_EQ(saved_texts(dialog_id),
              (std::vector<std::string>{"первая", "вторая", "короткая", "известная", "без кластера"}));
    auto speakers = speaker_by_text(dialog_id);
    ASSERT_TRUE(speakers["первая"].has_value());
    const std::int64_t made = *speakers["первая"];
    EXPECT_NE(made, known);
    EXPECT_NE(made, other);
    EXPECT_EQ(speakers["вторая"], made);
    EXPECT_FALSE(speakers["короткая"].has_value());
    EXPECT_EQ(speakers["известная"], known);
    EXPECT_EQ(speakers["без кластера"], other);
    EXPECT_FALSE(pipeline_->jobs().pending_turn_results.contains(job));

    // A second plan would now map cluster 1 to the known speaker: it plans nothing.
    core::SpeakerAssignmentPlan again = plan;
    again.cluster_results = {member(1, 8.0, known)};
    deliver({again, turn(job, dialog_id, 6, "снова первая", 1)});
    EXPECT_EQ(speaker_by_text(dialog_id)["снова первая"], made);
    EXPECT_EQ(window_->chat_panel().transcript().utterances.size(), 6U);
}

// A save refused by the store fails the job, shows the error and counts the turn as done, so the
// next turns are saved; the speaker made for the refused turn's provisional cluster is not left
// behind without utterances, and the cluster's later turns get a speaker that exists. While the
// popup is open the drain timer fires and the drains it starts return at once.
TEST_F(Pipeline, ARefusedSaveFailsTheJobAndTheClusterStillGetsItsSpeaker) {
    const std::int64_t dialog_id = dialog();
    const std::string job = live_job(dialog_id);
    run_sql(
        "CREATE TRIGGER refuse_marked_rows BEFORE INSERT ON utterances WHEN NEW.text = 'сбой' "
        "BEGIN SELECT RAISE(ABORT, 'row refused by the test'); END;");
    core::TranscriptionResult long_member = turn(job, dialog_id, 1, "x", 1).result;
    long_member.ended_at = long_member.started_at + 8.0;
    long_member.speaker_voiceprint = core::Voiceprint{0.3, 0.1, 0.8, 0.2};
    core::SpeakerAssignmentPlan plan{.job_id = job, .dialog_id = dialog_id, .kind = ProcessingKind::live_batch};
    plan.cluster_results = {long_member};
    ProcessingProgress progress{.job_id = job, .kind = ProcessingKind::live_batch,
                                .stage = ProcessingStage::transcribing, .percent = 40, .label = "remote: Speakers",
                                .updated_at = 1.0};

    int ticks_in_popup = 0;
    std::size_t drains_in_popup = 0;
    const PopupAction wait_then_ok = [&](QDialog& popup) {
        const int ticks_before = ticks_;
        const std::size_t drains_before = sources_.calls.size();
        // More work for a drain that should not run now.
        sources_.transcription.push_back(turn(job, dialog_id, 3, "третья", 1));
        EXPECT_TRUE(QTest::qWaitFor([&] { return ticks_ >= ticks_before + 3; }, 10000));
        ticks_in_popup = ticks_ - ticks_before;
        drains_in_popup = sources_.calls.size() - drains_before;
        press("OK")(popup);
    };
    {
        PopupAnswers answers({wait_then_ok});
        deliver({progress, plan, turn(job, dialog_id, 1, "сбой", 1), turn(job, dialog_id, 2, "вторая", 1)});
        EXPECT_THAT(answers.only_message(), HasSubstr("row refused by the test"));
    }
    EXPECT_GE(ticks_in_popup, 3);
    EXPECT_EQ(drains_in_popup, 0U);
    EXPECT_EQ(saved_texts(dialog_id), std::vector<std::string>{"вторая"});

    // The job shows as failed with the error, and a failed job alone leaves the bar idle.
    const JobProgressEntry& failed = pipeline_->jobs().processing_jobs.at(job);
    EXPECT_EQ(failed.progress.stage, ProcessingStage::failed);
    EXPECT_THAT(failed.progress.detail.value_or(""), HasSubstr("row refused by the test"));
    EXPECT_EQ(failed.progress.label, "remote: Speakers");
    EXPECT_EQ(bar_text(), "Обработка: idle");

    // The third turn, queued during the popup, follows with the same speaker.
    pipeline_->drain_processing_events();
    EXPECT_EQ(saved_texts(dialog_id), (std::vector<std::string>{"вторая", "третья"}));
    const auto speakers = speaker_by_text(dialog_id);
    ASSERT_TRUE(speakers.at("вторая").has_value());
    EXPECT_EQ(speakers.at("третья"), speakers.at("вторая"));
    // Every stored speaker has its utterances.
    const std::vector<core::SpeakerSummary> listed = repository().list_speakers();
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed.front().id, *speakers.at("вторая"));
    EXPECT_EQ(listed.front().utterance_count, 2);
}

// A finished job is terminal: its envelope is completed after the bar is redrawn, every record of
// it is gone, and its late events are dropped with a log line that names their kind and turn,
// never their text. Discarded jobs and, while the window closes, every job drop theirs too.
TEST_F(Pipeline, LateEventsOfFinishedDiscardedAndClosingJobsAreDropped) {
    const std::int64_t dialog_id = dialog();
    const std::string finished = live_job(dialog_id);
    deliver({ProcessingProgress{.job_id = finished, .kind = ProcessingKind::live_batch,
                                .stage = ProcessingStage::transcribing, .percent = 50, .label = "self",
                                .updated_at = 2.0},
             turn(finished, dialog_id, 2, "ждёт первую")});
    EXPECT_EQ(bar_text(), "Обработка: транскрибация 50% · self");
    pipeline_->finish_processing_job(finished);
    EXPECT_EQ(owners_->completed, std::vector<std::string>{finished});
    EXPECT_EQ(owners_->bar_when_completed, std::vector<std::string>{"Обработка: idle"});
    const ProcessingJobsState& jobs = pipeline_->jobs();
    EXPECT_FALSE(jobs.processing_jobs.contains(finished));
    EXPECT_FALSE(jobs.job_dialog_ids.contains(finished));
    EXPECT_FALSE(jobs.ordered_turn_results.contains(finished));
    EXPECT_FALSE(jobs.streamed_job_ids.contains(finished));
    EXPECT_TRUE(jobs.inserted_turn_keys.empty());
    EXPECT_TRUE(pipeline_->ignore_terminal_job(finished));

    deliver({turn(finished, dialog_id, 1, "секретная фраза"),
             ProcessingProgress{.job_id = finished, .stage = ProcessingStage::saving, .updated_at = 3.0}});
    pipeline_->handle_transcribed_turn(turn(finished, dialog_id, 3, "секретная фраза"));
    EXPECT_TRUE(saved_texts(dialog_id).empty());
    EXPECT_FALSE(jobs.processing_jobs.contains(finished));
    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("ignoring event for terminal job_id=" + finished +
                               " event=transcribed_turn turn_index=1"));
    EXPECT_THAT(log, HasSubstr("ignoring late transcribed turn for terminal job_id=" + finished));
    EXPECT_THAT(log, Not(HasSubstr("секретная")));

    // A job nobody recorded, a discarded job, and every job while the window closes.
    deliver({turn(ProcessingPipeline::new_job_id("live"), dialog_id, 1, "никто не ждёт")});
    EXPECT_THAT(log_text(), HasSubstr("ignoring late transcribed turn for finished job_id=live-"));
    const std::string discarded = live_job(dialog_id);
    pipeline_->discard_live_job(discarded);
    deliver({turn(discarded, dialog_id, 1, "после остановки")});
    EXPECT_TRUE(pipeline_->ignore_terminal_job(discarded));
    const std::string running = live_job(dialog_id);
    own_->closing = true;
    deliver({turn(running, dialog_id, 1, "при закрытии")});
    EXPECT_TRUE(pipeline_->ignore_terminal_job(std::nullopt));
    EXPECT_TRUE(saved_texts(dialog_id).empty());
    own_->closing = false;

    // Finishing a discarded job makes it an ordinary finished one.
    pipeline_->finish_processing_job(discarded);
    EXPECT_FALSE(jobs.discarded_live_job_ids.contains(discarded));
    EXPECT_TRUE(pipeline_->ignore_terminal_job(discarded));

    // After 4,096 later finished jobs the first is forgotten.
    for (std::size_t i = 0; i + 1 < TERMINAL_PROCESSING_JOB_HISTORY; ++i) {
        pipeline_->remember_terminal_processing_job(ProcessingPipeline::new_job_id("live"));
    }
    EXPECT_FALSE(pipeline_->ignore_terminal_job(finished));
}

// The drain polls the download first, then takes the transcription and the import queues in that
// order; a queue that cannot be read is logged and the other still handled; model-load progress
// goes to the model load.
TEST_F(Pipeline, TheDrainTakesEveryQueueInOrderAndSurvivesABrokenOne) {
    const std::int64_t dialog_id = dialog();
    const std::string job = live_job(dialog_id);
    sources_.transcription.push_back(core::ModelLoadProgress{.model_size = "base", .stage = "loading"});
    pipeline_->drain_processing_events();
    EXPECT_EQ(sources_.calls, (std::vector<std::string>{"download", "transcription", "media"}));
    ASSERT_EQ(sources_.model_load_progress.size(), 1U);
    EXPECT_EQ(sources_.model_load_progress.front().stage, "loading");

    sources_.transcription_fails = true;
    sources_.media.push_back(turn(job, dialog_id, 1, "из импорта"));
    pipeline_->drain_processing_events();
    EXPECT_EQ(saved_texts(dialog_id), std::vector<std::string>{"из импорта"});
    EXPECT_THAT(log_text(), HasSubstr("failed to drain transcription events"));
}

// The bar shows the most relevant active job: the latest updated (the first entered on a tie),
// of the live kind or, while importing, of the import, with the queue from two on and the worker
// limits while importing; outside text in it shows as written.
TEST_F(Pipeline, TheBarShowsTheMostRelevantActiveJob) {
    struct Case {
        std::string name;
        std::vector<ProcessingProgress> events;
        bool importing;
        std::int64_t import_queue;
        std::string text;
        int value;
    };
    const auto progress = [](std::string job, ProcessingKind kind, ProcessingStage stage, double updated_at,
                             std::string label, std::optional<std::string> detail = std::nullopt) {
        return ProcessingProgress{.job_id = std::move(job), .kind = kind, .stage = stage, .completed_units = 1,
                                  .total_units = 4, .label = std::move(label), .detail = std::move(detail),
                                  .updated_at = updated_at};
    };
    constexpr auto live = ProcessingKind::live_batch;
    constexpr auto media = ProcessingKind::media_import;
    const std::vector<Case> cases{
        {"no job", {}, false, 0, "Обработка: idle", 0},
        {"a failed job alone", {progress("a", live, ProcessingStage::failed, 1, "self")}, false, 0,
         "Обработка: idle", 0},
        {"one live job", {progress("a", live, ProcessingStage::transcribing, 1, "self", "1/4")}, false, 0,
         "Обработка: транскрибация 25% · self · 1/4", 25},
        {"the latest of two live jobs, with the queue",
         {progress("a", live, ProcessingStage::transcribing, 5, "self"),
          progress("b", live, ProcessingStage::speech_scan, 3, "remote")},
         false, 0, "Обработка: транскрибация 25% · self · очередь: 2", 25},
        {"a tie goes to the job entered first",
         {progress("z", live, ProcessingStage::saving, 5, "first"),
          progress("a", live, ProcessingStage::voiceprint_windows, 5, "second"),
          progress("m", live, ProcessingStage::done, 9, "ended")},
         false, 0, "Обработка: сохранение 25% · first · очередь: 2", 25},
        {"not importing: a live job before a newer import job",
         {progress("a", live, ProcessingStage::turn_cutting, 1, "self"),
          progress("b", media, ProcessingStage::extracting, 7, "file.mp3")},
         false, 0, "Обработка: нарезка 25% · self", 25},
        {"importing to four workers, one item", {progress("b", media, ProcessingStage::extracting, 1, "file.mp3")},
         true, 1, "Обработка: извлечение 25% · file.mp3 · workers 1→4", 25},
        {"importing: the import job before a newer live job, the import's queue",
         {progress("b", media, ProcessingStage::speech_scan, 1, "file.mp3"),
          progress("a", live, ProcessingStage::transcribing, 8, "self")},
         true, 3, "Обработка: поиск речи 25% · file.mp3 · очередь: 3 · workers 1→4", 25},
        {"a label and a detail with percent signs",
         {progress("a", live, ProcessingStage::transcribing, 1, "100%p mic %v", "50% %m")}, false, 0,
         "Обработка: транскрибация 25% · 100%p mic %v · 50% %m", 25},
    };
    owners_->worker_limit = 1;
    owners_->target_workers = 4;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        pipeline_->clear_processing_jobs();
        own_->media_import.importing_media = row.importing;
        owners_->queue_count = row.import_queue;
        std::vector<RecognitionEvent> events(row.events.begin(), row.events.end());
        deliver(std::move(events));
        pipeline_->refresh_processing_progress();
        EXPECT_EQ(bar_text(), row.text);
        EXPECT_EQ(window_->widgets().processing_progress->value(), row.value);
    }

    // While a model loads the bar is the load's.
    sources_.model_loading = true;
    deliver({progress("c", live, ProcessingStage::transcribing, 20, "other")});
    EXPECT_EQ(bar_text(), cases.back().text);
}

// Saving a turn moves its job's progress to "saving" with the turn count; a job without a
// progress entry that fails is shown as a failed live batch under its id.
TEST_F(Pipeline, SavingAndFailingUpdateTheJobsProgress) {
    const std::int64_t dialog_id = dialog();
    struct Case {
        std::int64_t previous_percent;
        std::int64_t expected_percent;
    };
    for (const Case row : {Case{40, 95}, Case{97, 97}}) {
        SCOPED_TRACE(row.previous_percent);
        const std::string job = live_job(dialog_id);
        deliver({ProcessingProgress{.job_id = job, .kind = ProcessingKind::media_import,
                                    .stage = ProcessingStage::transcribing, .percent = row.previous_percent,
                                    .label = "file.wav", .updated_at = 1.0},
                 turn(job, dialog_id, 1, "первая", std::nullopt, 12)});
        const ProcessingProgress& saved = pipeline_->jobs().processing_jobs.at(job).progress;
        EXPECT_EQ(saved.stage, ProcessingStage::saving);
        EXPECT_EQ(saved.kind, ProcessingKind::media_import);
        EXPECT_EQ(saved.label, "file.wav");
        EXPECT_EQ(saved.completed_units, 1);
        EXPECT_EQ(saved.total_units, 12);
        EXPECT_EQ(saved.percent, row.expected_percent);
        EXPECT_EQ(saved.detail, "1/12");
        EXPECT_GT(saved.updated_at, 1.0);
        pipeline_->finish_processing_job(job);
    }

    const std::string unknown = ProcessingPipeline::new_job_id("live");
    pipeline_->mark_job_failed(unknown, "Ошибка 100%");
    const ProcessingProgress& failed = pipeline_->jobs().processing_jobs.at(unknown).progress;
    EXPECT_EQ(failed.kind, ProcessingKind::live_batch);
    EXPECT_EQ(failed.label, unknown);
    EXPECT_EQ(failed.stage, ProcessingStage::failed);
    EXPECT_EQ(failed.detail, "Ошибка 100%");
    EXPECT_EQ(failed.progress_percent(), 100);
}

// Turns of another dialog than the one shown are stored but not shown; the status line names the
// operation that saves them.
TEST_F(Pipeline, OnlyTheShownDialogsTurnsReachTheChat) {
    const std::int64_t hidden = dialog(false);
    const std::int64_t shown = dialog();
    const std::string job = live_job(hidden);
    deliver({turn(job, hidden, 1, "в другом диалоге")});
    EXPECT_EQ(saved_texts(hidden), std::vector<std::string>{"в другом диалоге"});
    EXPECT_TRUE(window_->chat_panel().transcript().utterances.empty());
    EXPECT_EQ(window_->chat_panel().shown_dialog_id(), shown);
    EXPECT_EQ(text_of(window_->widgets().status_label->text()), "Импорт идет");
    own_->live.listening = true;
    const std::string second = live_job(shown);
    deliver({turn(second, shown, 1, "здесь")});
    EXPECT_EQ(window_->chat_panel().transcript().utterances.size(), 1U);
    EXPECT_EQ(window_->chat_panel().bubbles().size(), 1U);
    EXPECT_EQ(text_of(window_->widgets().status_label->text()), "Прослушивание");
}

// After a saved turn the status line names what is running: listening, a media import, or, during
// the drain after Stop, nothing new, so the drain's own text stands.
TEST_F(Pipeline, TheStatusAfterASavedTurnNamesTheRunningOperation) {
    struct Case {
        std::string name;
        bool listening;
        bool live_stopping;
        bool importing;
        std::string status;
    };
    const std::string drain = "Завершаю live-очередь: 2";
    const std::vector<Case> cases{
        {"listening", true, false, false, "Прослушивание"},
        {"importing media", false, false, true, "Импорт идет"},
        {"draining after Stop", false, true, false, drain},
    };
    const std::int64_t dialog_id = dialog();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        own_->live.listening = row.listening;
        own_->live.live_stopping = row.live_stopping;
        own_->media_import.importing_media = row.importing;
        window_->set_status(drain);
        const std::string job = live_job(dialog_id);
        deliver({turn(job, dialog_id, 1, "реплика " + row.name)});
        ASSERT_EQ(saved_texts(dialog_id).back(), "реплика " + row.name);
        EXPECT_EQ(text_of(window_->widgets().status_label->text()), row.status);
        pipeline_->finish_processing_job(job);
    }
}

}  // namespace
}  // namespace tindrel::ui::testing
