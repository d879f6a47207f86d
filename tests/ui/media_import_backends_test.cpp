// Media import in the real window with the outside programs of the other recognition and
// diarization backends: the Parakeet file model, whose long files are decoded in context chunks by
// the stand-in NeMo-Speech program, and the Community-1 diarization run by the stand-in worker of
// the speakers tests. Both stand-ins are real child processes of the program's own workers.
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "fake_nemo_speech.h"
#include "media_fixtures.h"
#include "media_import_window.h"
#include "popup_answers.h"
#include "recognition/media/media_analysis.h"
#include "recognition/recognition_worker_jobs.h"
#include "speakers/community_client.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/recognition_gate.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "ui/processing/media_import_controller.h"

namespace tindrel::ui::testing {
namespace {

namespace fs = std::filesystem;
using recognition::testing::FakeNemoSpeech;
using recognition::testing::media_set;
using recognition::testing::nemo_output;
using recognition::testing::nemo_word;
using recognition::testing::twenty_minute_meeting;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A Parakeet file model's files longer than five minutes are decoded in windows of 59 s.
constexpr double PARAKEET_CHUNK_SECONDS = 59.0;
constexpr double MEETING_SECONDS = 1200.0;
constexpr int WORDS_PER_WINDOW = 7;

// The name the stand-in gives the k-th word of window w, so that a stored word tells where it came
// from.
std::string chunk_word(int window, int k) {
    return "window" + std::to_string(window) + "word" + std::to_string(k);
}

// Every chunk window's output: its words two seconds apart from 1 s into the window (past the
// half second of context before its core), within the shortest window's length.
nlohmann::json chunk_outputs(int windows) {
    nlohmann::json outputs = nlohmann::json::object();
    for (int window = 0; window < windows; ++window) {
        std::vector<nlohmann::json> words;
        for (int k = 0; k < WORDS_PER_WINDOW; ++k) {
            const double start = 1.0 + 2.0 * k;
            words.push_back(nemo_word(chunk_word(window, k), start, start + 0.4));
        }
        char name[64];
        std::snprintf(name, sizeof name, "chunks_59_0_5__w%04d.wav", window);
        outputs[name] = nemo_output(words);
    }
    return outputs;
}

// The words of the stored utterances, in order.
std::vector<std::string> stored_words(const std::vector<core::Utterance>& stored) {
    std::vector<std::string> words;
    for (const core::Utterance& utterance : stored) {
        std::istringstream text(utterance.text);
        for (std::string word; text >> word;) words.push_back(word);
    }
    return words;
}

// The stand-in NeMo-Speech as the Parakeet runtime that the window's workers inherit, and the
// Parakeet model as the file model.
class ParakeetImportWindow : public MediaImportWindow {
protected:
    void SetUp() override {
        MediaImportWindow::SetUp();
        write_import_settings({{"model_size", "parakeet"}});
    }

    // The stand-in's run: its process id noted as a worker that must end.
    std::optional<nlohmann::json> nemo_run() {
        std::optional<nlohmann::json> record = nemo_.record();
        if (record) workers().insert(record->at("pid").get<pid_t>());
        return record;
    }

    FakeNemoSpeech nemo_;
    tindrel::testing::ScopedEnv binary_{"TINDREL_PARAKEET_BINARY", nemo_.executable().string()};
    tindrel::testing::ScopedEnv model_{"TINDREL_PARAKEET_MODEL_PATH", nemo_.model().string()};
};

// A 20-minute file with the Parakeet model: one unit decodes it in context chunks (one NeMo-Speech
// run over all its 59-second windows), and the words of every window are given to the turns and
// stored once each, in time order; the bar ends complete.
TEST_F(ParakeetImportWindow, ALongFileIsDecodedInContextChunksAndItsWordsStoredOnce) {
    const int windows = static_cast<int>(std::ceil(MEETING_SECONDS / PARAKEET_CHUNK_SECONDS));
    nemo_.plan({{"outputs", chunk_outputs(windows)}});
    const tindrel::testing::RecognitionGate gate;
    MainWindow& window = open_gated_window();
    {
        PopupAnswers answers(file_answers(twenty_minute_meeting()));
        QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
        ASSERT_TRUE(wait_for_status("Импорт завершен")) << status();
        ASSERT_EQ(answers.seen().size(), 3U) << "an import without warnings";
        EXPECT_THAT(answers.seen()[2].labels.front(), HasSubstr("Parakeet"));
    }
    const std::vector<tindrel::testing::GateStartedUnit> units = gate.started();
    ASSERT_EQ(units.size(), 1U);
    EXPECT_EQ(units[0].job, recognition::recognition_job::TRANSCRIBE_ATTRIBUTED_CHUNKS);
    const std::optional<nlohmann::json> run = nemo_run();
    ASSERT_TRUE(run.has_value());
    const nlohmann::json& inputs = run->at("inputs");
    EXPECT_EQ(inputs.size(), static_cast<std::size_t>(windows));
    for (const auto& [name, seconds] : inputs.items()) EXPECT_THAT(name, StartsWith("chunks_59_0_5__w"));

    ASSERT_EQ(dialogs().size(), 1U);
    const std::vector<core::Utterance> stored = utterances(dialogs().front().id);
    ASSERT_FALSE(stored.empty());
    expect_each_turn_stored_once(stored);
    const std::vector<std::string> words = stored_words(stored);
    const std::set<std::string> distinct(words.begin(), words.end());
    EXPECT_EQ(distinct.size(), words.size()) << "a word was stored twice";
    for (const std::string& word : words) EXPECT_THAT(word, StartsWith("window"));
    EXPECT_TRUE(distinct.contains(chunk_word(0, 1)));
    EXPECT_TRUE(distinct.contains(chunk_word(windows - 1, 1)));
    EXPECT_GT(stored.back().started_at - stored.front().started_at, MEETING_SECONDS - 2 * PARAKEET_CHUNK_SECONDS);

    const WindowWidgets& widgets = window.widgets();
    EXPECT_EQ(widgets.media_import_progress->value(), 100);
    EXPECT_EQ(text_of(widgets.media_import_progress->format()), "Распознавание: завершено");
    EXPECT_EQ(window.operation_state().ui_state(), "idle");
}

// Stop while NeMo-Speech decodes the chunks: the chunk job is asked to stop after its current
// block, which ends the NeMo-Speech run; the import ends as stopped once the cancelled unit is
// back, with nothing of the file stored.
TEST_F(ParakeetImportWindow, StopDuringTheChunksCancelsTheDecodeAndStoresNothing) {
    nemo_.plan({{"sleep", 3600}});
    MainWindow& window = open_window();
    PopupAnswers answers(file_answers(twenty_minute_meeting()));
    QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
    std::optional<nlohmann::json> run;
    ASSERT_TRUE(wait_for([&] { return (run = nemo_run()).has_value(); })) << status();
    const pid_t nemo = run->at("pid").get<pid_t>();
    const MediaImportState& media = window.media_import_controller().state();
    ASSERT_EQ(media.media_active_turns.size(), 1U);
    EXPECT_EQ(media.media_active_turns.begin()->second->mode, media_turn_mode::ATTRIBUTED_CHUNKS);

    QTest::mouseClick(window.widgets().stop_button, Qt::LeftButton);
    EXPECT_EQ(status(), "Останавливаю после текущего блока");
    EXPECT_EQ(window.operation_state().ui_state(), "import_stopping");
    ASSERT_TRUE(wait_for_status("Импорт остановлен")) << status();
    EXPECT_TRUE(tindrel::testing::wait_until_gone(nemo)) << "NeMo-Speech still runs";
    EXPECT_EQ(window.operation_state().ui_state(), "idle");
    EXPECT_EQ(text_of(window.widgets().media_import_progress->format()), "Распознавание: остановлено");
    EXPECT_TRUE(window.widgets().recognize_button->isEnabled());
    EXPECT_EQ(answers.seen().size(), 3U) << "a stopped import shows no warnings";
    // The unit came back as cancelled, not as a failed decode to be redone turn by turn.
    EXPECT_THAT(log_text(), Not(HasSubstr("media attributed job falls back to turns")));
    settle();
    ASSERT_EQ(dialogs().size(), 1U);
    EXPECT_TRUE(utterances(dialogs().front().id).empty());
}

// The stand-in Community-1 worker as the diarization runtime that the media import worker
// inherits, with the Community-1 pipeline as the chosen diarization.
class CommunityImportWindow : public MediaImportWindow {
protected:
    CommunityImportWindow() {
        tindrel::testing::write_file(python_,
                                     "#!/bin/sh\n# The first argument is the shipped worker script; the stand-in "
                                     "replaces it.\nshift\nexec python3 \"" TINDREL_TEST_SOURCE_DIR
                                     "/data/community_fake_worker.py\" \"$@\"\n");
        fs::permissions(python_, fs::perms::owner_all);
        tindrel::testing::write_file(model_ / "config.yaml", "startup: ready\n");
    }

    void SetUp() override {
        MediaImportWindow::SetUp();
        write_import_settings({{"diarization_backend", "community"}});
    }

    // What the stand-in wrote to one of its files ("starts", "requests"), a JSON object a line.
    std::vector<nlohmann::json> lines_of(const std::string& name) const {
        std::vector<nlohmann::json> lines;
        std::ifstream in(model_ / (name + ".jsonl"));
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }
    // How the stand-in answers the requests of real audio files.
    void plan_requests(const nlohmann::json& plan) const {
        tindrel::testing::write_file(model_ / "plan.json", plan.dump());
    }

private:
    tindrel::testing::TempDir work_;
    fs::path python_ = work_.path() / "bin" / "python";
    fs::path model_ = work_.path() / "community-model";
    tindrel::testing::ScopedEnv python_env_{speakers::COMMUNITY_RUNTIME_PYTHON_ENV, python_.string()};
    tindrel::testing::ScopedEnv model_env_{speakers::COMMUNITY_MODEL_PATH_ENV, model_.string()};
    tindrel::testing::ScopedEnv revision_env_{speakers::COMMUNITY_MODEL_REVISION_ENV, std::nullopt};
    tindrel::testing::ScopedEnv device_env_{acquisition::COMMUNITY_DEVICE_ENV, std::nullopt};
    tindrel::testing::ScopedEnv backend_env_{recognition::DIARIZATION_BACKEND_VARIABLE, std::nullopt};
    tindrel::testing::ScopedEnv strict_env_{recognition::DIARIZATION_STRICT_VARIABLE, std::nullopt};
};

// Stop while the Community-1 worker diarizes the file: the import ends at once, the diarization
// worker ends with the media import worker, the window is idle and can import again, and nothing
// of the file is stored: no utterance, no diarization record, no speaker activity.
TEST_F(CommunityImportWindow, StopDuringTheCommunityDiarizationEndsItsWorkerAndStoresNothing) {
    plan_requests({{"action", "hang"}});
    MainWindow& window = open_window();
    {
        PopupAnswers answers(file_answers(media_set().speech_mp3));
        QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
        ASSERT_TRUE(wait_for([&] { return !lines_of("requests").empty(); })) << status();
        const std::vector<nlohmann::json> requests = lines_of("requests");
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_THAT(requests[0].at("audio_path").get<std::string>(), HasSubstr("tindrel-import-"));
        const pid_t diarizing = requests[0].at("pid").get<pid_t>();
        workers().insert(diarizing);
        EXPECT_EQ(window.operation_state().ui_state(), "import_running");

        QTest::mouseClick(window.widgets().stop_button, Qt::LeftButton);
        EXPECT_EQ(status(), "Импорт остановлен");
        EXPECT_EQ(window.operation_state().ui_state(), "idle");
        EXPECT_FALSE(window.widgets().media_import_progress->isVisible());
        EXPECT_FALSE(window.media_import_controller().state().importing_media);
        EXPECT_TRUE(tindrel::testing::wait_until_gone(diarizing)) << "the Community-1 worker still runs";
        EXPECT_EQ(answers.seen().size(), 3U);
    }
    settle();
    ASSERT_EQ(dialogs().size(), 1U);
    const std::int64_t stopped = dialogs().front().id;
    EXPECT_TRUE(utterances(stopped).empty());
    const std::string dialog = std::to_string(stopped);
    EXPECT_EQ(query_number("SELECT COUNT(*) FROM media_recording WHERE dialog_id = " + dialog), 0);
    EXPECT_EQ(query_number("SELECT COUNT(*) FROM speaker_activity"), 0);

    // The next import starts a fresh diarization worker, whose answer the import takes.
    plan_requests({{"reply",
                    {{"ok", true},
                     {"regular", {{{"start", 0.2}, {"end", 3.0}, {"speaker", "SPEAKER_00"}},
                                  {{"start", 4.0}, {"end", 7.0}, {"speaker", "SPEAKER_01"}}}},
                     {"exclusive", {{{"start", 0.2}, {"end", 3.0}, {"speaker", "SPEAKER_00"}},
                                    {{"start", 4.0}, {"end", 7.0}, {"speaker", "SPEAKER_01"}}}}}}});
    {
        PopupAnswers answers(file_answers(media_set().speech_mp3));
        QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
        ASSERT_TRUE(wait_for_status("Импорт завершен")) << status();
    }
    for (const nlohmann::json& start : lines_of("starts")) workers().insert(start.at("pid").get<pid_t>());
    EXPECT_EQ(lines_of("starts").size(), 2U);
    ASSERT_EQ(dialogs().size(), 2U);
    const std::int64_t imported = std::max(dialogs()[0].id, dialogs()[1].id);
    EXPECT_EQ(query_number("SELECT COUNT(*) FROM media_recording WHERE dialog_id = " + std::to_string(imported) +
                           " AND diarization_backend = '" + speakers::COMMUNITY_BACKEND + "'"),
              1);
    EXPECT_FALSE(utterances(imported).empty());
}

// The store refusing the file's Community-1 diarization record stops the import (its turns would
// otherwise be stored without the record that keeps different speakers apart): the reason is the
// status line, the bar's text and a warning, and nothing of the file is stored.
TEST_F(CommunityImportWindow, ARefusedCommunityDiarizationRecordStopsTheImport) {
    run_sql("CREATE TRIGGER refuse_recording BEFORE INSERT ON media_recording "
            "BEGIN SELECT RAISE(ABORT, 'recording refused'); END");
    plan_requests({{"reply",
                    {{"ok", true},
                     {"regular", {{{"start", 0.2}, {"end", 3.0}, {"speaker", "SPEAKER_00"}}}},
                     {"exclusive", {{{"start", 0.2}, {"end", 3.0}, {"speaker", "SPEAKER_00"}}}}}}});
    MainWindow& window = open_window();
    std::vector<PopupAction> actions = file_answers(media_set().speech_mp3);
    actions.push_back(press("OK"));
    PopupAnswers answers(std::move(actions));
    QTest::mouseClick(window.widgets().recognize_button, Qt::LeftButton);
    const std::string reason =
        "Не удалось сохранить данные диаризации Community-1. Импорт остановлен, чтобы не объединить реплики разных "
        "говорящих: ";
    ASSERT_TRUE(wait_for([&] { return status().starts_with(reason); })) << status();
    for (const nlohmann::json& start : lines_of("starts")) workers().insert(start.at("pid").get<pid_t>());
    EXPECT_THAT(status(), HasSubstr("recording refused"));
    EXPECT_EQ(text_of(window.widgets().media_import_progress->format()), status());
    EXPECT_EQ(window.operation_state().ui_state(), "idle");
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers.seen().size() == 4U; }, 10'000));
    EXPECT_EQ(answers.seen()[3].labels.front(), status());
    settle();
    ASSERT_EQ(dialogs().size(), 1U);
    EXPECT_TRUE(utterances(dialogs().front().id).empty());
}

}  // namespace
}  // namespace tindrel::ui::testing
