// Media import in the real window: the Recognize button's popups and Qt's own file and folder
// choosers answered as a user would, real media made by espeak-ng and ffmpeg, the program's own
// media import and recognition workers with the generated Whisper model as the file model, and
// the real store. After every test no extracted WAV file and no worker is left.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <signal.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "controller_context.h"
#include "generated_whisper_model.h"
#include "media_fixtures.h"
#include "media_import_window.h"
#include "popup_answers.h"
#include "recognition/media/media_import_service.h"
#include "recognition/recognition_worker_jobs.h"
#include "recognition/transcription_service.h"
#include "support/files.h"
#include "support/test_log.h"
#include "support/processes.h"
#include "support/recognition_gate.h"
#include "ui/processing/media_import_controller.h"
#include "ui/processing/model_load_controller.h"
#include "ui/processing/processing_pipeline.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

namespace fs = std::filesystem;
using recognition::testing::media_set;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The model gate of a window whose recognition pool refuses its worker kind: the action runs at
// once, and the service it hands out never starts.
class RefusingReadiness : public ModelReadiness {
public:
    void ensure_model_loaded_then(std::string_view, std::function<void()> action, const std::optional<std::string>&,
                                  bool) override {
        action();
    }
    bool live_model_ready() const override { return false; }
    void forget_preloaded_model_keys() override {}
    void replace_transcription_service(bool live_mode) override { service_ = refusing(live_mode); }
    std::shared_ptr<recognition::TranscriptionService> transcription_service() const override { return service_; }
    // From now on the gate hands out `service`.
    void hand_out(std::shared_ptr<recognition::TranscriptionService> service) { service_ = std::move(service); }

    static std::shared_ptr<recognition::TranscriptionService> refusing(bool live_mode) {
        return std::make_shared<recognition::TranscriptionService>(
            recognition::TranscriptionServiceSettings{.model = {.model_size = MODEL}, .live_mode = live_mode},
            recognition::TranscriptionWorkerOptions{.kind = "refused kind"});
    }

private:
    std::shared_ptr<recognition::TranscriptionService> service_ = refusing(false);
};

TEST_F(MediaImportWindow, AFileBecomesADialogOfOrderedUtterancesAndTheBarEndsComplete) {
    MainWindow& window = open_window();
    const WindowWidgets& widgets = window.widgets();
    ASSERT_TRUE(widgets.recognize_button->isEnabled());
    {
        PopupAnswers answers(file_answers(media_set().speech_mp3));
        QTest::mouseClick(widgets.recognize_button, Qt::LeftButton);
        ASSERT_TRUE(wait_for_status("Импорт завершен")) << status();
        ASSERT_EQ(answers.seen().size(), 3U);
        EXPECT_THAT(answers.seen()[0].labels, ::testing::Contains("Что распознать:"));
        EXPECT_THAT(answers.seen()[2].labels.front(), StartsWith("Для распознавания файла модель «base» уже найдена"));
    }
    const std::vector<core::DialogSummary> made = dialogs();
    ASSERT_EQ(made.size(), 1U);
    EXPECT_THAT(made.front().title, StartsWith("speech · "));
    const std::vector<core::Utterance> stored = utterances(made.front().id);
    ASSERT_FALSE(stored.empty());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(stored[i].text.empty());
        EXPECT_EQ(stored[i].source, core::Source::remote);
        if (i > 0) {
            EXPECT_LE(stored[i - 1].started_at, stored[i].started_at);
        }
    }
    EXPECT_FALSE(widgets.media_import_progress->isVisible());
    EXPECT_EQ(widgets.media_import_progress->value(), 100);
    EXPECT_EQ(text_of(widgets.media_import_progress->format()), "Распознавание: завершено");
    EXPECT_EQ(window.operation_state().ui_state(), "idle");
    EXPECT_TRUE(widgets.recognize_button->isEnabled());
    EXPECT_FALSE(window.media_import_controller().state().importing_media);
    EXPECT_FALSE(workers().empty());
}

// A folder's files in case-insensitive path order: one dialog per file titled by its path below
// the folder, or one dialog for the folder on which the second file follows the first in time.
TEST_F(MediaImportWindow, AFolderImportsItsFilesInPathOrderAsDialogsOrOneTimeline) {
    const fs::path folder = temp_folder() / "Встречи";
    fs::create_directories(folder / "sub");
    fs::copy_file(media_set().speech_wav, folder / "sub" / "B.wav");
    fs::copy_file(media_set().speech_mp3, folder / "a.mp3");
    tindrel::testing::write_file(folder / "notes.txt", "not media");
    MainWindow& window = open_window();

    {
        PopupAnswers answers(folder_answers(folder, 0));
        QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
        ASSERT_TRUE(wait_for_status("Импорт завершен")) << status();
    }
    std::vector<core::DialogSummary> made = dialogs();
    ASSERT_EQ(made.size(), 2U);
    std::vector<std::string> titles;
    for (const core::DialogSummary& dialog : made) titles.push_back(dialog.title);
    std::sort(titles.begin(), titles.end());
    EXPECT_THAT(titles[0], StartsWith("a · "));
    EXPECT_THAT(titles[1], StartsWith("sub/B · "));
    for (const auto& [title, stored] : imported()) EXPECT_FALSE(stored.empty()) << title;
    const std::int64_t first_of_per_file = std::min(made[0].id, made[1].id);

    {
        PopupAnswers answers(folder_answers(folder, 1));
        QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
        ASSERT_TRUE(wait_for_status("Импорт завершен")) << status();
    }
    made = dialogs();
    ASSERT_EQ(made.size(), 3U);
    const auto one = std::find_if(made.begin(), made.end(), [&](const auto& dialog) {
        return dialog.id > first_of_per_file + 1;
    });
    ASSERT_NE(one, made.end());
    EXPECT_THAT(one->title, StartsWith("Встречи · "));
    const std::vector<core::Utterance> line = utterances(one->id);
    // The same speech twice: a.mp3 first, then sub/B.wav placed after a.mp3's duration.
    ASSERT_GE(line.size(), 2U);
    const double first_start = line.front().started_at;
    const auto later = std::find_if(line.begin(), line.end(), [&](const core::Utterance& utterance) {
        return utterance.started_at >= first_start + 6.0;
    });
    ASSERT_NE(later, line.end()) << "the second file does not follow the first";
    for (std::size_t i = 1; i < line.size(); ++i) EXPECT_LE(line[i - 1].started_at, line[i].started_at);
}

// A container with two titled audio streams, every stream as a dialog of its own: each dialog's
// title and each file's name carry its stream's label, and the speech stream's dialog has the
// speech.
TEST_F(MediaImportWindow, EveryAudioStreamOfAContainerBecomesADialogOfItsOwn) {
    MainWindow& window = open_window();
    {
        PopupAnswers answers({choose_and_press(0, "OK"), choose_path(media_set().two_streams_mkv.string()),
                              press("Да"), choose_and_press(1, "OK")});
        QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
        ASSERT_TRUE(wait_for_status("Импорт завершен")) << status();
        ASSERT_EQ(answers.seen().size(), 4U);
        ASSERT_GE(answers.seen()[3].combo_items.size(), 2U);
        EXPECT_EQ(answers.seen()[3].combo_items[1], "Все аудиодорожки · отдельные диалоги");
    }
    const std::map<std::string, std::vector<core::Utterance>> made = imported();
    ASSERT_EQ(made.size(), 2U);
    for (const auto& [title, stored] : made) {
        SCOPED_TRACE(title);
        EXPECT_THAT(title, StartsWith("two-streams · "));
        const bool speech = title.find(" · Audio 1 · Main · eng") != std::string::npos;
        EXPECT_TRUE(speech || title.find(" · Audio 2 · Commentary · rus") != std::string::npos);
        if (speech) {
            EXPECT_FALSE(stored.empty());
        }
    }
    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("file=two-streams [Audio 1 · Main · eng"));
    EXPECT_THAT(log, HasSubstr("file=two-streams [Audio 2 · Commentary · rus"));
}

// A stereo file with a voice per channel, split into its left and right channel: two dialogs whose
// titles carry the labels, each with the speech of its own channel.
TEST_F(MediaImportWindow, AStereoFileSplitIntoLeftAndRightGivesTwoLabelledDialogs) {
    MainWindow& window = open_window();
    {
        PopupAnswers answers({choose_and_press(0, "OK"), choose_path(media_set().stereo_flac.string()), press("Да"),
                              choose_and_press(2, "OK")});
        QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
        ASSERT_TRUE(wait_for_status("Импорт завершен")) << status();
        ASSERT_EQ(answers.seen().size(), 4U);
        EXPECT_THAT(answers.seen()[3].labels, ::testing::Contains("Как импортировать аудио из контейнера:"));
        ASSERT_EQ(answers.seen()[3].combo_items.size(), 3U);
        EXPECT_THAT(answers.seen()[3].combo_items[2], ::testing::EndsWith(" · L/R в отдельные диалоги"));
    }
    const std::map<std::string, std::vector<core::Utterance>> made = imported();
    ASSERT_EQ(made.size(), 2U);
    std::vector<std::string> ends;
    for (const auto& [title, stored] : made) {
        SCOPED_TRACE(title);
        EXPECT_THAT(title, StartsWith("stereo · "));
        ends.push_back(title.substr(title.size() - 1));
        EXPECT_FALSE(stored.empty());
    }
    std::sort(ends.begin(), ends.end());
    EXPECT_THAT(ends, ::testing::ElementsAre("L", "R"));
}

// Stop while the file is still being analysed ends the import at once; the analysis cut off by the
// fresh service leaves nothing behind, and nothing is stored.
TEST_F(MediaImportWindow, StopDuringTheAnalysisEndsTheImportAtOnce) {
    MainWindow& window = open_window();
    PopupAnswers answers(file_answers(media_set().long_speech_ogg));
    QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            note_workers();
            return window.operation_state().ui_state() == "import_running" &&
                   !window.model_load_controller().media_import_service()->worker_pids().empty();
        },
        WORKER_WAIT_MS));
    QTest::mouseClick(window.widgets().stop_button, Qt::LeftButton);
    EXPECT_EQ(status(), "Импорт остановлен");
    EXPECT_EQ(window.operation_state().ui_state(), "idle");
    EXPECT_EQ(text_of(window.widgets().media_import_progress->format()), "Распознавание: остановлено");
    EXPECT_FALSE(window.widgets().media_import_progress->isVisible());
    ASSERT_EQ(dialogs().size(), 1U);
    settle();
    EXPECT_TRUE(utterances(dialogs().front().id).empty());
}

// Pause while the file is analysed: its units wait until Start resumes the import, which then
// completes.
TEST_F(MediaImportWindow, PauseHoldsTheFilesUnitsUntilResume) {
    MainWindow& window = open_window();
    const MediaImportState& media = window.media_import_controller().state();
    PopupAnswers answers(file_answers(media_set().speech_ogg));
    QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.operation_state().ui_state() == "import_running"; },
                                WORKER_WAIT_MS));
    ASSERT_TRUE(window.widgets().pause_button->isEnabled());
    QTest::mouseClick(window.widgets().pause_button, Qt::LeftButton);
    EXPECT_EQ(window.operation_state().ui_state(), "import_paused");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !media.media_turn_queue.empty(); }, WORKER_WAIT_MS)) << status();
    EXPECT_TRUE(media.media_active_turns.empty());
    EXPECT_EQ(status(), "Импорт на паузе");
    EXPECT_TRUE(window.widgets().start_button->isEnabled());
    EXPECT_EQ(text_of(window.widgets().start_button->toolTip()), "Продолжить распознавание файла");

    QTest::mouseClick(window.widgets().start_button, Qt::LeftButton);
    EXPECT_EQ(window.operation_state().ui_state(), "import_running");
    ASSERT_TRUE(wait_for_status("Импорт завершен")) << status();
    ASSERT_EQ(dialogs().size(), 1U);
    EXPECT_FALSE(utterances(dialogs().front().id).empty());
}

// The recognition workers killed while the whole file is decoded, as the kernel's out-of-memory
// killer does: the file is redone turn by turn on a fresh pool, which starts again at one worker and
// grows one at a time up to the target, never running more units than its limit. Stop then waits
// for the turns in flight, whose results are still saved; every turn is stored once, in order.
TEST_F(MediaImportWindow, AKilledWholeFileDecodeIsRedoneTurnByTurnRampingUpFromOneWorker) {
    write_worker_limit(4);
    MainWindow& window = open_window();
    const MediaImportState& media = window.media_import_controller().state();
    PopupAnswers answers(file_answers(media_set().long_speech_ogg));
    QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
    std::vector<pid_t> decoding;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            note_workers();
            const bool whole_file = std::any_of(media.media_active_turns.begin(), media.media_active_turns.end(),
                                                [](const auto& unit) { return unit.second->attributed(); });
            if (whole_file) decoding = window.model_load_controller().transcription_service()->worker_pids();
            return whole_file && !decoding.empty();
        },
        WORKER_WAIT_MS))
        << status();
    EXPECT_EQ(media.media_import_max_inflight_turns, 4);
    for (const pid_t pid : decoding) ASSERT_EQ(::kill(pid, SIGKILL), 0);

    // Every unit that ran within the limit, until four run at once.
    const auto within_limit = [&] {
        note_workers();
        EXPECT_LE(static_cast<int>(media.media_active_turns.size()), media.media_import_adaptive_limit);
        return media.media_active_turns.size() == 4U;
    };
    ASSERT_TRUE(QTest::qWaitFor(within_limit, WORKER_WAIT_MS)) << status();
    EXPECT_EQ(media.media_import_max_inflight_turns, 4);
    EXPECT_THAT(media.media_import_warnings,
                ::testing::Contains("long-speech.ogg turn 1: RAM предел, повторю безопаснее"));
    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("media attributed job falls back to turns"));
    for (const char* step : {"increased 1->2 target=4", "increased 2->3 target=4", "increased 3->4 target=4"}) {
        EXPECT_EQ(tindrel::testing::count_of(log, step), 1U) << step;
    }

    QTest::mouseClick(window.widgets().stop_button, Qt::LeftButton);
    EXPECT_EQ(status(), "Останавливаю импорт");
    EXPECT_EQ(window.operation_state().ui_state(), "import_stopping");
    ASSERT_TRUE(wait_for_status("Импорт остановлен")) << status();
    EXPECT_EQ(answers.seen().size(), 3U) << "a stopped import shows no warnings";

    const std::vector<core::Utterance> stored = utterances(dialogs().front().id);
    ASSERT_GE(stored.size(), 3U);
    expect_each_turn_stored_once(stored);
}

// The media import worker killed in the middle of a folder's first file: that file ends with a
// warning naming it, and the next file imports on a fresh service.
TEST_F(MediaImportWindow, AKilledMediaWorkerFailsOnlyItsFileAndTheNextFileImports) {
    const fs::path folder = temp_folder() / "calls";
    fs::create_directories(folder);
    fs::copy_file(media_set().long_speech_ogg, folder / "a.ogg");
    fs::copy_file(media_set().speech_mp3, folder / "b.mp3");
    MainWindow& window = open_window();
    const MediaImportState& media = window.media_import_controller().state();
    std::vector<PopupAction> actions = folder_answers(folder, 0);
    actions.push_back(press("OK"));
    PopupAnswers answers(std::move(actions));
    QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
    std::vector<pid_t> analysing;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            note_workers();
            if (!media.media_import_current_item || media.media_import_done_count != 0) return false;
            analysing = window.model_load_controller().media_import_service()->worker_pids();
            return !analysing.empty();
        },
        WORKER_WAIT_MS));
    for (const pid_t pid : analysing) ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(wait_for_status("Импорт завершен")) << status();

    ASSERT_EQ(answers.seen().size(), 5U);
    EXPECT_THAT(answers.seen()[4].labels.front(), HasSubstr("\na.ogg: "));
    const std::map<std::string, std::vector<core::Utterance>> made = imported();
    ASSERT_EQ(made.size(), 2U);
    for (const auto& [title, stored] : made) {
        SCOPED_TRACE(title);
        EXPECT_EQ(stored.empty(), title.starts_with("a · "));
    }
}

// The store refusing the file's diarization record (built-in diarization) is logged, and the
// file still imports.
TEST_F(MediaImportWindow, ARefusedDiarizationRecordOfTheBuiltInAnalysisDoesNotStopTheImport) {
    run_sql("CREATE TRIGGER refuse_recording BEFORE INSERT ON media_recording "
            "BEGIN SELECT RAISE(ABORT, 'recording refused'); END");
    MainWindow& window = open_window();
    {
        PopupAnswers answers(file_answers(media_set().speech_m4a));
        QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
        ASSERT_TRUE(wait_for_status("Импорт завершен")) << status();
    }
    EXPECT_THAT(log_text(), HasSubstr("failed to record media diarization"));
    ASSERT_EQ(dialogs().size(), 1U);
    EXPECT_FALSE(utterances(dialogs().front().id).empty());
}

// Bad files among good ones: each gives a warning naming it at the end, and the good file (with a
// leading "-", Cyrillic letters and blanks in its name) imports.
TEST_F(MediaImportWindow, BadFilesInAFolderEachGiveAWarningAndTheGoodOneImports) {
    const fs::path folder = temp_folder() / "mixed";
    fs::create_directories(folder);
    fs::copy_file(media_set().empty_mp3, folder / "empty.mp3");
    fs::copy_file(media_set().text_mp3, folder / "notes.mp3");
    fs::copy_file(media_set().video_only_mp4, folder / "video-only.mp4");
    fs::copy_file(media_set().speech_mp3, folder / "-созвон 1.mp3");
    MainWindow& window = open_window();
    std::vector<PopupAction> actions = folder_answers(folder, 0);
    actions.push_back(press("OK"));
    PopupAnswers answers(std::move(actions));
    QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
    ASSERT_TRUE(wait_for_status("Импорт завершен")) << status();

    ASSERT_EQ(answers.seen().size(), 5U);
    const std::string warnings = answers.seen()[4].labels.front();
    EXPECT_THAT(warnings, StartsWith("Импорт завершен с предупреждениями:"));
    for (const char* name : {"empty.mp3", "notes.mp3", "video-only.mp4"}) EXPECT_THAT(warnings, HasSubstr(name));
    EXPECT_THAT(warnings, Not(HasSubstr("созвон")));
    const std::map<std::string, std::vector<core::Utterance>> made = imported();
    ASSERT_EQ(made.size(), 4U);
    for (const auto& [title, stored] : made) {
        SCOPED_TRACE(title);
        EXPECT_EQ(stored.empty(), !title.starts_with("-созвон 1 · "));
    }
}

// Closing the window in the middle of an import leaves no worker and no extracted audio behind
// (the fixture checks both once the window is gone).
TEST_F(MediaImportWindow, ClosingMidImportLeavesNoWorkerAndNoAudio) {
    MainWindow& window = open_window();
    const MediaImportState& media = window.media_import_controller().state();
    PopupAnswers answers(file_answers(media_set().long_speech_ogg));
    QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            note_workers();
            return !media.media_active_turns.empty() && media.media_current_temp_audio_path.has_value();
        },
        WORKER_WAIT_MS))
        << status();
    const fs::path audio = *media.media_current_temp_audio_path;
    EXPECT_TRUE(fs::exists(audio));
    window.close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(fs::exists(audio));
    EXPECT_THAT(log_text(), Not(HasSubstr("failed during window teardown")));
}

// Services that do not start end the import as a stop whose reason is the error, with the error in
// a critical popup: never as a completed import.
TEST_F(MediaImportWindow, AFailedServiceStartEndsLikeAStopWithTheErrorText) {
    MainWindow& window = open_window();
    ControllerContext own(window);
    RefusingReadiness readiness;
    const auto controller = own_controller(window, own, readiness);
    const std::int64_t dialog_id = repository().create_dialog("speech").id;
    {
        PopupAnswers answers({press("OK")});
        start_speech_import(*controller, dialog_id);
        EXPECT_EQ(answers.only_message(), recognition::EXECUTOR_NOT_STARTED_MESSAGE);
    }
    EXPECT_EQ(status(), recognition::EXECUTOR_NOT_STARTED_MESSAGE);
    EXPECT_EQ(text_of(window.widgets().media_import_progress->format()), recognition::EXECUTOR_NOT_STARTED_MESSAGE);
    EXPECT_NE(window.widgets().media_import_progress->value(), 100);
    EXPECT_FALSE(own.media_import.importing_media);
    EXPECT_EQ(own.operation.ui_state(), "idle");
    settle();
    EXPECT_TRUE(utterances(dialog_id).empty());
}

// A unit the service refuses for a reason other than memory: nothing more of its file is
// submitted, the file completes with its warning and its extracted audio goes, and the import
// ends normally with that warning.
TEST_F(MediaImportWindow, ARefusedSubmissionDropsItsFileCleanly) {
    MainWindow& window = open_window();
    ControllerContext own(window);
    RefusingReadiness readiness;
    auto starts = std::make_shared<recognition::TranscriptionService>(
        recognition::TranscriptionServiceSettings{.model = {.model_size = MODEL}},
        recognition::TranscriptionWorkerOptions{.executable = fs::path(TINDREL_EXECUTABLE)});
    readiness.hand_out(starts);
    const auto controller = own_controller(window, own, readiness);
    const std::int64_t dialog_id = repository().create_dialog("speech").id;
    PopupAnswers answers({press("OK")});
    start_speech_import(*controller, dialog_id);
    ASSERT_TRUE(own.media_import.importing_media);
    // The service stops starting while the file is analysed.
    readiness.hand_out(RefusingReadiness::refusing(false));
    ASSERT_TRUE(wait_for_status("Импорт завершен")) << status();
    EXPECT_EQ(answers.only_message(),
              std::string("Импорт завершен с предупреждениями:\nspeech.mp3: ") + recognition::EXECUTOR_NOT_STARTED_MESSAGE);
    EXPECT_FALSE(own.media_import.importing_media);
    EXPECT_TRUE(utterances(dialog_id).empty());
    EXPECT_TRUE(window.processing_pipeline().jobs().processing_jobs.empty());
}

// A whole-file decode that runs out of memory is redone turn by turn on a fresh pool: the turns
// numbered from 1 of the file's total, from one worker again, and the file completes with the
// memory warning.
TEST_F(MediaImportWindow, AWholeFileMemoryFailureIsRedoneTurnByTurnFromOneWorker) {
    write_worker_limit(3);
    const tindrel::testing::RecognitionGate gate;
    gate.fail(tindrel::testing::gate_unit(1));
    gate.hold(tindrel::testing::gate_turn(1));
    MainWindow& window = open_gated_window();
    const MediaImportState& media = window.media_import_controller().state();
    std::vector<PopupAction> actions = file_answers(media_set().speech_mp3);
    actions.push_back(press("OK"));
    PopupAnswers answers(std::move(actions));
    QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until_held(gate, tindrel::testing::gate_turn(1))) << status();
    note_workers();

    const std::vector<tindrel::testing::GateStartedUnit> started = gate.started();
    ASSERT_EQ(started.size(), 2U);
    EXPECT_EQ(started[0].job, recognition::recognition_job::TRANSCRIBE_ATTRIBUTED_MEDIA);
    EXPECT_EQ(started[1].job, recognition::recognition_job::TRANSCRIBE_TURN);
    ASSERT_TRUE(QTest::qWaitFor([&] { return media.media_active_turns.size() == 1U; }, WORKER_WAIT_MS));
    const MediaUnitPointer first = media.media_active_turns.begin()->second;
    EXPECT_EQ(first->mode, media_turn_mode::TURN);
    EXPECT_EQ(first->turn_index, 1);
    const std::int64_t total = first->total_turns;
    ASSERT_GE(total, 2);
    EXPECT_EQ(media.media_current_turn_total, total);
    EXPECT_EQ(media.media_current_turn_done, 0);
    ASSERT_EQ(media.media_turn_queue.size(), static_cast<std::size_t>(total - 1));
    for (std::size_t i = 0; i < media.media_turn_queue.size(); ++i) {
        EXPECT_EQ(media.media_turn_queue[i]->turn_index, static_cast<std::int64_t>(i) + 2);
    }
    EXPECT_EQ(media.media_import_adaptive_limit, 1);
    EXPECT_EQ(media.media_import_last_stable_worker_limit, 1);
    EXPECT_EQ(media.media_import_warmed_turn_slots, 1);
    EXPECT_EQ(media.media_import_max_inflight_turns, 3);
    // The pool that ran the whole file was replaced.
    EXPECT_NE(started[1].pid, started[0].pid);

    gate.release(tindrel::testing::gate_turn(1));
    ASSERT_TRUE(wait_for_status("Импорт завершен")) << status();
    ASSERT_EQ(answers.seen().size(), 4U);
    EXPECT_EQ(answers.seen()[3].labels.front(),
              "Импорт завершен с предупреждениями:\nspeech.mp3 turn 1: RAM предел, повторю безопаснее");
    const std::vector<core::Utterance> stored = utterances(dialogs().front().id);
    EXPECT_FALSE(stored.empty());
    expect_each_turn_stored_once(stored);
    EXPECT_EQ(started_turns(gate).size(), static_cast<std::size_t>(total));
}

// A turn that runs out of memory while three run at once: the limit, the target and the last
// stable limit fall to two, the three turns in flight run again once each in turn order on a
// fresh pool, and the broken pool's late answers for them are dropped as stale (no second
// rollback, no turn stored twice).
TEST_F(MediaImportWindow, AMemoryFailureAtThreeWorkersRollsBackToTwoAndRunsTheUnsavedTurnsOnceMore) {
    using tindrel::testing::gate_turn;
    write_worker_limit(3);
    const tindrel::testing::RecognitionGate gate;
    gate.fail(tindrel::testing::gate_unit(1));
    for (const int turn : {5, 6, 7}) gate.hold(gate_turn(turn));
    gate.fail(gate_turn(5));
    MainWindow& window = open_gated_window();
    const MediaImportState& media = window.media_import_controller().state();
    PopupAnswers answers(file_answers(media_set().long_speech_ogg));
    QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
    for (const int turn : {5, 6, 7}) ASSERT_TRUE(wait_until_held(gate, gate_turn(turn))) << turn << ": " << status();
    note_workers();
    ASSERT_TRUE(QTest::qWaitFor([&] { return media.media_current_turn_done == 4; }, WORKER_WAIT_MS)) << status();
    ASSERT_EQ(media.media_active_turns.size(), 3U);
    EXPECT_EQ(media.media_import_adaptive_limit, 3);
    EXPECT_EQ(media.media_import_last_stable_worker_limit, 3);
    const std::vector<std::int64_t> before = started_turns(gate);
    ASSERT_EQ(before.size(), 7U);

    gate.release(gate_turn(5));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            note_workers();
            return media.media_import_max_inflight_turns == 2;
        },
        WORKER_WAIT_MS))
        << status();
    EXPECT_EQ(media.media_import_adaptive_limit, 2);
    EXPECT_EQ(media.media_import_last_stable_worker_limit, 2);
    EXPECT_EQ(media.media_current_turn_done, 4);
    EXPECT_THAT(media.media_import_warnings,
                ::testing::Contains("long-speech.ogg turn 5: RAM предел, повторю безопаснее"));
    // The three come back once each; then the import goes on with later turns, never more than two
    // at once.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            note_workers();
            EXPECT_LE(media.media_active_turns.size(), 2U);
            return media.media_current_turn_done >= 8;
        },
        WORKER_WAIT_MS))
        << status();
    QTest::mouseClick(window.widgets().stop_button, Qt::LeftButton);
    ASSERT_TRUE(wait_for_status("Импорт остановлен")) << status();

    const std::vector<std::int64_t> turns = started_turns(gate);
    ASSERT_GE(turns.size(), before.size() + 4);
    EXPECT_EQ(std::set<std::int64_t>(turns.begin() + 7, turns.begin() + 9), (std::set<std::int64_t>{5, 6}));
    EXPECT_EQ(turns[9], 7);
    for (std::size_t i = 10; i < turns.size(); ++i) EXPECT_GE(turns[i], 8) << i;
    const std::string log = log_text();
    EXPECT_EQ(tindrel::testing::count_of(log, "media memory rollback"), 1U);
    EXPECT_THAT(log, HasSubstr("media memory rollback workers 3->2 requeued=3"));
    EXPECT_THAT(log, HasSubstr("ignoring stale media turn"));
    const std::vector<core::Utterance> stored = utterances(dialogs().front().id);
    EXPECT_GE(stored.size(), 4U);
    expect_each_turn_stored_once(stored);
}

// A memory failure at one worker stops the import with its reason as the final status and no
// warnings popup; what was saved stays, and the next import works.
TEST_F(MediaImportWindow, AMemoryFailureAtOneWorkerStopsTheImportAndTheNextImportWorks) {
    write_worker_limit(1);
    const tindrel::testing::RecognitionGate gate;
    gate.fail(tindrel::testing::gate_unit(1));
    gate.fail(tindrel::testing::gate_turn(2));
    MainWindow& window = open_gated_window();
    {
        PopupAnswers answers(file_answers(media_set().speech_mp3));
        QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
        ASSERT_TRUE(wait_for_status("Недостаточно памяти, импорт остановлен")) << status();
        EXPECT_EQ(answers.seen().size(), 3U);
    }
    EXPECT_EQ(window.operation_state().ui_state(), "idle");
    EXPECT_FALSE(window.media_import_controller().state().importing_media);
    ASSERT_EQ(dialogs().size(), 1U);
    // Turn 1 succeeded before turn 2 failed.
    settle();
    const std::int64_t stopped = dialogs().front().id;
    EXPECT_EQ(utterances(stopped).size(), 1U);

    {
        PopupAnswers answers(file_answers(media_set().speech_mp3));
        QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
        ASSERT_TRUE(wait_for_status("Импорт завершен")) << status();
    }
    const std::vector<core::DialogSummary> made = dialogs();
    ASSERT_EQ(made.size(), 2U);
    for (const core::DialogSummary& dialog : made) {
        if (dialog.id != stopped) {
            EXPECT_FALSE(utterances(dialog.id).empty());
        }
    }
}

// Workers whose address space leaves too little room for a base-width model: the real allocation
// failures, in loading or in decoding, roll the import down to one worker and stop it there with
// the memory text; workers started afterwards have their room back and the next import works.
TEST_F(MediaImportWindow, WorkersShortOfAddressSpaceStopTheImportAtOneWorker) {
    const fs::path tool = fs::path(TINDREL_TEST_SOURCE_DIR).parent_path() / "tools" / "make-test-whisper-model";
    tindrel::testing::run_tool({"python3", tool.string(), cached_whisper_model_path(MODEL).string(), "--width", "512",
                                "--layers", "6", "--heads", "8"});
    write_worker_limit(2);
    MainWindow& window = open_gated_window();
    {
        const tindrel::testing::RecognitionAddressLimit limited(24);
        PopupAnswers answers(file_answers(media_set().speech_mp3));
        QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
        ASSERT_TRUE(wait_for_status("Недостаточно памяти, импорт остановлен")) << status();
        EXPECT_EQ(answers.seen().size(), 3U);
    }
    EXPECT_EQ(window.media_import_controller().state().media_import_adaptive_limit, 1);
    EXPECT_EQ(window.operation_state().ui_state(), "idle");
    EXPECT_THAT(log_text(), HasSubstr("media turn ran out of memory at one worker"));

    {
        PopupAnswers answers(file_answers(media_set().speech_mp3));
        QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
        ASSERT_TRUE(wait_for_status("Импорт завершен")) << status();
    }
    const std::vector<core::DialogSummary> made = dialogs();
    ASSERT_EQ(made.size(), 2U);
    const std::int64_t last = std::max(made[0].id, made[1].id);
    EXPECT_FALSE(utterances(last).empty());
}

}  // namespace
}  // namespace tindrel::ui::testing
