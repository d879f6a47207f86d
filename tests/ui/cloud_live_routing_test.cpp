// Live recording recognised in the cloud: the real PulseAudio backend on a private sound server,
// espeak-ng phrases played into the microphone and the system output, the fake cloud service on
// the loopback interface, the real window and store, and the program's own workers with the
// generated Whisper model for the batch analysis and for what goes local. Both sides are stored
// from the cloud; a failed call stops the recording, asks for the local model once and
// recognises the failed batch and the one waiting behind it locally; a declined model load aborts
// the recording once with its reason and drops what waited.
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "cloud_test_account.h"
#include "core/wall_clock.h"
#include "popup_answers.h"
#include "sound_server_window.h"
#include "support/live_call.h"
#include "ui/processing/live_controller.h"
#include "ui/processing/model_load_controller.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Each;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* MODEL = "base";
constexpr const char* LOCAL_MODEL_PROMPT = "Для локального продолжения транскрибации модель «base» уже найдена";
// Worker processes start, load and answer on a machine that may be busy with the whole suite.
constexpr int WORKER_WAIT_MS = 600'000;

class CloudLiveWindow : public SoundServerWindow {
protected:
    void SetUp() override {
        if (!tindrel::testing::PulseServer::program_available()) GTEST_SKIP() << "pulseaudio is not installed";
        start_sound_server({{"live_model_size", MODEL}, {"model_size", MODEL}, {"device_mode", "cpu"}});
        add_call_routes();
        dialog_id_ = repository().create_dialog("Созвон с клиентом").id;
    }

    void TearDown() override {
        if (HasFailure()) ADD_FAILURE() << "program log:\n" << log_text();
    }

    // The window routes to the fake cloud and listens as the model gate's action starts it (with
    // cloud processing on the gate loads no model, so the window has no recognition service yet).
    MainWindow& listening_window() {
        window_ = std::make_unique<MainWindow>(repository(), backend(), &credentials());
        window_->model_load_controller().use_workers({.executable = fs::path(TINDREL_EXECUTABLE)});
        show_at(*window_, 1100, 700);
        account_ = std::make_unique<TestCloudAccount>(*window_);
        route_to_fake_cloud(*window_, *account_, api_, data_dir() / "cloud-dialog-mapping.json");
        window_->live_controller().start_listening_after_model();
        EXPECT_TRUE(QTest::qWaitFor([&] { return status() == "Прослушивание"; }, WORKER_WAIT_MS)) << status();
        return *window_;
    }

    std::vector<core::Utterance> stored() { return repository().list_utterances(dialog_id_); }
    std::size_t count_of(core::Source source) {
        std::size_t count = 0;
        for (const core::Utterance& utterance : stored()) count += utterance.source == source;
        return count;
    }
    std::string status() const { return text_of(window_->widgets().status_label->text()); }
    bool wait_until_drained() {
        return QTest::qWaitFor([&] { return window_->operation_state().ui_state() == "idle"; }, WORKER_WAIT_MS);
    }
    // The microphone's batches the scheduler holds or runs.
    std::size_t scheduled() const {
        const auto& scheduler = window_->live_controller().state().live_scheduler;
        return scheduler ? scheduler->active_count() + scheduler->pending_count() : 0;
    }

    // The microphone's first phrase goes to the cloud, which holds the call until the second
    // phrase waits behind it, then fails it.
    void fail_the_first_of_two_phrases() {
        api_.set_fault("create_session", {.count = -1, .stall = true});
        server().play(spoken("Good morning, can you hear me well today?"), microphone_input());
        ASSERT_TRUE(QTest::qWaitFor([&] { return api_.count("create_session") == 1; }, WORKER_WAIT_MS)) << status();
        server().play(spoken("Yes, and here comes another sentence for you."), microphone_input());
        ASSERT_TRUE(QTest::qWaitFor([&] { return scheduled() == 2; }, WORKER_WAIT_MS)) << status();
        api_.set_fault("create_session", {.status = 503, .body = R"({"code":"SERVICE_UNAVAILABLE"})", .count = -1});
        api_.release_stalls();
    }

    tindrel::testing::FakeCloudApi api_;
    std::unique_ptr<TestCloudAccount> account_;
    std::int64_t dialog_id_ = 0;

private:
    std::unique_ptr<MainWindow> window_;
};

TEST_F(CloudLiveWindow, BothSidesAreStoredFromTheCloudOnTheirSides) {
    MainWindow& window = listening_window();
    server().play(spoken("Good morning, can you hear me well today?"), microphone_input());
    ASSERT_TRUE(QTest::qWaitFor([&] { return count_of(core::Source::self) == 1; }, WORKER_WAIT_MS)) << status();
    server().play(spoken("Yes, I can hear you, let us start the meeting now."), "call");
    ASSERT_TRUE(QTest::qWaitFor([&] { return count_of(core::Source::remote) >= 1; }, WORKER_WAIT_MS)) << status();
    QTest::mouseClick(window.widgets().stop_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until_drained()) << status();

    EXPECT_THAT(utterance_texts(stored()), Each(StartsWith("chunk ")));
    EXPECT_EQ(stored().front().source, core::Source::self);
    EXPECT_EQ(stored().back().source, core::Source::remote);
    EXPECT_THAT(status(), StartsWith("Stopped"));
    EXPECT_TRUE(account_->offers.empty());
    EXPECT_TRUE(window.model_load_controller().preloaded_model_keys().empty());
    EXPECT_EQ(api_.created_dialogs().front().value("title", ""), "Созвон с клиентом");
}

// The cloud holds the first batch's call until the second phrase waits behind it; then the call
// fails. One question (the local model), the recording stops, and both phrases are stored
// locally in the order they were said; so is a last segment dispatched while the question is
// open, which waits for the model with them.
TEST_F(CloudLiveWindow, AFailedCallStopsTheRecordingAndEveryPhraseIsRecognisedLocallyInOrder) {
    MainWindow* shown = nullptr;
    std::size_t waiting_during_question = 0;
    const PopupAction last_segment_dispatched_meanwhile = [&](QDialog& dialog) {
        const std::vector<std::int16_t> samples =
            tindrel::testing::mono_16k_samples(spoken("And this is the last segment of the call.").string());
        core::AudioBatch batch{.source = core::Source::self,
                               .started_at = core::wall_clock_seconds(),
                               .sample_rate = 16000,
                               .device_name = "microphone"};
        batch.ended_at = batch.started_at + static_cast<double>(samples.size()) / 16000.0;
        for (const std::int16_t sample : samples) {
            batch.pcm_bytes.push_back(static_cast<std::uint8_t>(sample & 0xff));
            batch.pcm_bytes.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xff));
        }
        shown->live_controller().submit_live_batch(batch, std::nullopt);
        waiting_during_question = shown->state().cloud.local_fallback_waiters.size();
        press("Да")(dialog);
    };
    PopupAnswers answers({last_segment_dispatched_meanwhile});
    MainWindow& window = listening_window();
    shown = &window;
    ASSERT_NO_FATAL_FAILURE(fail_the_first_of_two_phrases());

    ASSERT_TRUE(QTest::qWaitFor([&] { return count_of(core::Source::self) == 3; }, WORKER_WAIT_MS)) << status();
    ASSERT_TRUE(wait_until_drained()) << status();
    EXPECT_THAT(answers.only_message(), StartsWith(LOCAL_MODEL_PROMPT));
    EXPECT_EQ(waiting_during_question, 2U);
    ASSERT_EQ(account_->offers.size(), 1U);
    EXPECT_EQ(account_->offers.front().action, "транскрибацию");
    const std::vector<core::Utterance> utterances = stored();
    EXPECT_THAT(utterance_texts(utterances), Each(Not(StartsWith("chunk "))));
    EXPECT_LT(utterances[0].started_at, utterances[1].started_at);
    EXPECT_LT(utterances[1].started_at, utterances[2].started_at);
    EXPECT_THAT(status(), StartsWith("Stopped"));
    EXPECT_EQ(api_.count("create_session"), 1);
    EXPECT_FALSE(window.state().cloud.cloud_local_fallback_pending);
}

// The other side's turns fail in the cloud: after the one question they are recognised locally
// from the batch kept for them, and stored on the remote side.
TEST_F(CloudLiveWindow, TheOtherSidesFailedTurnsAreRecognisedLocallyFromTheirBatch) {
    api_.set_fault("create_session", {.status = 503, .body = R"({"code":"SERVICE_UNAVAILABLE"})", .count = -1});
    PopupAnswers answers({press("Да")});
    MainWindow& window = listening_window();
    server().play(spoken("Yes, I can hear you, let us start the meeting now."), "call");
    ASSERT_TRUE(QTest::qWaitFor([&] { return count_of(core::Source::remote) >= 1; }, WORKER_WAIT_MS)) << status();
    ASSERT_TRUE(wait_until_drained()) << status();
    EXPECT_THAT(answers.only_message(), StartsWith(LOCAL_MODEL_PROMPT));
    ASSERT_EQ(account_->offers.size(), 1U);
    EXPECT_THAT(utterance_texts(stored()), Each(Not(StartsWith("chunk "))));
    EXPECT_EQ(count_of(core::Source::self), 0U);
    EXPECT_THAT(status(), StartsWith("Stopped"));
    EXPECT_TRUE(window.live_controller().state().live_batches_by_job.empty());
}

// Declining the live model's load aborts the recording once with its reason: the failed batch's
// job is failed and the batch waiting behind it is dropped; nothing is stored.
TEST_F(CloudLiveWindow, ADeclinedModelLoadAbortsTheRecordingOnceAndDropsWhatWaited) {
    PopupAnswers answers({press("Нет")});
    MainWindow& window = listening_window();
    ASSERT_NO_FATAL_FAILURE(fail_the_first_of_two_phrases());

    ASSERT_TRUE(QTest::qWaitFor([&] { return !answers.seen().empty(); }, WORKER_WAIT_MS)) << status();
    ASSERT_TRUE(wait_until_drained()) << status();
    EXPECT_THAT(answers.only_message(), StartsWith(LOCAL_MODEL_PROMPT));
    EXPECT_EQ(status(), "Локальная транскрибация недоступна: Подготовка локальной модели отменена пользователем.");
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(account_->offers.size(), 1U);
    EXPECT_TRUE(window.live_controller().state().live_envelopes_by_job.empty());
    EXPECT_EQ(window.live_controller().state().live_scheduler, nullptr);
    EXPECT_FALSE(window.state().cloud.live_fallback_abort_pending);
    EXPECT_TRUE(window.model_load_controller().preloaded_model_keys().empty());
}

}  // namespace
}  // namespace tindrel::ui::testing
