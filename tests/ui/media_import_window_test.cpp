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
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "generated_whisper_model.h"
#include "media_fixtures.h"
#include "popup_answers.h"
#include "recognition/media/media_import_service.h"
#include "recognition/transcription_service.h"
#include "support/files.h"
#include "support/hub_environment.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "ui/processing/media_import_controller.h"
#include "ui/processing/model_load_controller.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

namespace fs = std::filesystem;
using recognition::testing::import_wav_count;
using recognition::testing::media_set;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* MODEL = "base";
// Worker processes start, load and answer on a machine that may be busy with the whole suite.
constexpr int WORKER_WAIT_MS = 240'000;

class MediaImportWindow : public WindowTest {
protected:
    MediaImportWindow()
        : tmpdir_("TMPDIR", temp_.path().string()),
          speaker_model_("TINDREL_SPEAKER_MODEL_PATH", (temp_.path() / "no-speaker-model.onnx").string()) {}

    void SetUp() override {
        hub_environment_.set("HF_HOME", (data_dir() / "hf-home").string());
        write_settings({{"model_size", MODEL},
                        {"live_model_size", MODEL},
                        {"device_mode", "cpu"},
                        {"diarization_backend", "legacy"}});
        tindrel::testing::write_file(cached_whisper_model_path(MODEL), generated_model_bytes());
    }

    void TearDown() override {
        window_.reset();
        EXPECT_EQ(import_wav_count(temp_.path()), 0U) << "an extracted WAV file is left";
        for (const pid_t pid : workers_) EXPECT_TRUE(tindrel::testing::wait_until_gone(pid)) << "worker " << pid;
        if (HasFailure()) ADD_FAILURE() << "program log:\n" << log_text();
    }

    MainWindow& open_window() {
        window_ = build_window();
        window_->model_load_controller().use_workers({.executable = fs::path(TINDREL_EXECUTABLE)});
        show_at(*window_, 1100, 700);
        return *window_;
    }

    // Notes the workers of both services while waiting, so that the test can see them gone.
    bool wait_for_status(const std::string& wanted) {
        return QTest::qWaitFor(
            [&] {
                note_workers();
                return status() == wanted;
            },
            WORKER_WAIT_MS);
    }
    void note_workers() {
        ModelLoadController& services = window_->model_load_controller();
        if (const auto media = services.media_import_service()) {
            for (const pid_t pid : media->worker_pids()) workers_.insert(pid);
        }
        if (const auto transcription = services.transcription_service()) {
            for (const pid_t pid : transcription->worker_pids()) workers_.insert(pid);
        }
    }

    // Recognize, "Файл", the file in Qt's chooser, and "yes" to loading the file model.
    std::vector<PopupAction> file_answers(const fs::path& file) {
        return {choose_and_press(0, "OK"), choose_path(file.string()), press("Да")};
    }

    std::string status() const { return text_of(window_->widgets().status_label->text()); }
    std::vector<core::Utterance> utterances(std::int64_t dialog_id) { return repository().list_utterances(dialog_id); }
    std::vector<core::DialogSummary> dialogs() { return repository().list_dialogs(); }
    const fs::path& temp_folder() const { return temp_.path(); }
    std::set<pid_t>& workers() { return workers_; }

private:
    tindrel::testing::TempDir temp_;
    tindrel::testing::ScopedEnv tmpdir_;
    tindrel::testing::ScopedEnv speaker_model_;
    tindrel::testing::HubEnvironment hub_environment_;
    std::unique_ptr<MainWindow> window_;
    std::set<pid_t> workers_;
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

}  // namespace
}  // namespace tindrel::ui::testing
