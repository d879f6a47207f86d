// Live listening in the real window: the real PulseAudio backend on a private sound server (a null
// sink as the system output, whose monitor is the remote side, and a microphone stand-in), espeak-ng
// phrases played into both, the generated Whisper model as the live model in the program's own
// recognition workers, and the real store. Start, the stored phrases of both sides, Stop keeping
// the last phrase, the final status; the output's copy in the microphone, dropped as echo when it is
// exact and kept when it is not; the missing routes; the close while listening.
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QTest>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "audio/pulse/linux_pulse_backend.h"
#include "audio/pulse/pulse_commands.h"
#include "audio/pulse_fixture.h"
#include "generated_whisper_model.h"
#include "hanging_backend.h"
#include "popup_answers.h"
#include "recognition/transcription_service.h"
#include "sound_server_window.h"
#include "support/files.h"
#include "support/hub_environment.h"
#include "support/processes.h"
#include "ui/processing/level_meters.h"
#include "ui/processing/live_controller.h"
#include "ui/processing/model_load_controller.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* MODEL = "base";

// The real window, noting every text its status line is given.
class StatusNotingWindow : public MainWindow {
public:
    using MainWindow::MainWindow;
    void set_status(const std::string& message) override {
        statuses.push_back(message);
        MainWindow::set_status(message);
    }
    std::vector<std::string> statuses;
};

// Worker processes start, load and answer on a machine that may be busy with the whole suite: the
// generated model's nonsense runs to its token limit, with every higher temperature tried, so one
// batch can take minutes on a loaded machine. The waits end at the event; this only bounds them.
constexpr int WORKER_WAIT_MS = 600'000;

class LiveWindow : public SoundServerWindow {
protected:
    void SetUp() override {
        if (!tindrel::testing::PulseServer::program_available()) GTEST_SKIP() << "pulseaudio is not installed";
        start_sound_server({{"live_model_size", MODEL}, {"device_mode", "cpu"}});
    }

    // The program's log tells where a failed run stood.
    void TearDown() override {
        if (HasFailure()) ADD_FAILURE() << "program log:\n" << log_text();
    }

    std::unique_ptr<StatusNotingWindow> window_over_server() {
        auto window = std::make_unique<StatusNotingWindow>(repository(), backend(), &credentials());
        window->model_load_controller().use_workers({.executable = fs::path(TINDREL_EXECUTABLE)});
        return window;
    }

    // Presses Start, agrees to load the cached live model and waits until listening.
    static void start_listening(MainWindow& window) {
        PopupAnswers answers({press("Да")});
        QTest::mouseClick(window.widgets().start_button, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return status(window) == "Прослушивание"; }, WORKER_WAIT_MS))
            << status(window);
        EXPECT_THAT(answers.only_message(), StartsWith("Для live-записи модель «base» уже найдена"));
    }

    std::vector<core::Utterance> utterances(std::int64_t dialog_id) { return repository().list_utterances(dialog_id); }
    std::size_t count_of(std::int64_t dialog_id, core::Source source) {
        std::size_t count = 0;
        for (const core::Utterance& utterance : utterances(dialog_id)) count += utterance.source == source;
        return count;
    }

    static std::string status(const MainWindow& window) { return text_of(window.widgets().status_label->text()); }

    // Waits until the live drain has ended. The status text alone does not tell: the capture
    // backend's own "Stopped" shows for a moment before the window learns that capture has
    // stopped and drains the last batches.
    static bool wait_until_drained(const MainWindow& window) {
        return QTest::qWaitFor([&] { return window.operation_state().ui_state() == "idle"; }, WORKER_WAIT_MS);
    }

    std::string stopped_after_remote_phrase_heard_twice(const std::string& output, std::size_t kept,
                                                        const std::function<void()>& once_both_heard = {});

};

TEST_F(LiveWindow, StartStoresBothSidesOnTheirSidesAndStopKeepsTheLastPhrase) {
    add_call_routes();
    const std::int64_t dialog_id = repository().create_dialog("Созвон").id;
    const auto window = window_over_server();
    show_at(*window, 1100, 700);
    ASSERT_TRUE(window->widgets().start_button->isEnabled());
    EXPECT_EQ(text_of(window->widgets().start_button->toolTip()), "Начать live-запись");

    start_listening(*window);
    EXPECT_EQ(window->operation_state().ui_state(), "listening");
    EXPECT_FALSE(window->widgets().start_button->isEnabled());
    EXPECT_TRUE(window->widgets().stop_button->isEnabled());
    EXPECT_FALSE(window->widgets().dialog_list->isEnabled());

    server().play(spoken("Good morning, can you hear me well today?"), microphone_input());
    ASSERT_TRUE(QTest::qWaitFor([&] { return count_of(dialog_id, core::Source::self) == 1; }, WORKER_WAIT_MS))
        << status(*window);
    server().play(spoken("Yes, I can hear you, let us start the meeting now."), "call");
    ASSERT_TRUE(QTest::qWaitFor([&] { return count_of(dialog_id, core::Source::remote) == 1; }, WORKER_WAIT_MS))
        << status(*window);

    // Stop right after the last words, before the silence that would close their segment.
    server().play(spoken("Then this is my very last sentence."), microphone_input());
    const std::size_t statuses_before_stop = window->statuses.size();
    QTest::mouseClick(window->widgets().stop_button, Qt::LeftButton);
    EXPECT_EQ(status(*window), "Останавливаю захват; сохраняю хвост реплики");
    EXPECT_EQ(window->operation_state().ui_state(), "live_draining");
    EXPECT_FALSE(window->widgets().stop_button->isEnabled());
    ASSERT_TRUE(wait_until_drained(*window)) << status(*window);

    const std::vector<core::Utterance> stored = utterances(dialog_id);
    ASSERT_EQ(stored.size(), 3U);
    EXPECT_EQ(stored[0].source, core::Source::self);
    EXPECT_EQ(stored[1].source, core::Source::remote);
    EXPECT_EQ(stored[2].source, core::Source::self);
    for (const core::Utterance& utterance : stored) EXPECT_FALSE(utterance.text.empty());
    EXPECT_THAT(status(*window), StartsWith("Stopped · final p50/p95: "));
    EXPECT_THAT(status(*window), EndsWith(" с"));
    // While the last phrase was recognised, the drain's own text stood (the backend's own
    // "Stopped" comes just before capture is reported stopped).
    ASSERT_GE(window->statuses.size(), 2U);
    EXPECT_EQ(window->statuses[window->statuses.size() - 2], "Завершаю live-очередь: 1");
    // The last phrase was saved during the drain, which never read as an import or as idle.
    ASSERT_GT(window->statuses.size(), statuses_before_stop);
    for (std::size_t i = statuses_before_stop; i < window->statuses.size(); ++i) {
        EXPECT_THAT(window->statuses[i], Not(::testing::AnyOf("Импорт идет", "Ожидание"))) << i;
    }
    EXPECT_EQ(window->operation_state().ui_state(), "idle");
    EXPECT_TRUE(window->widgets().start_button->isEnabled());
    EXPECT_TRUE(window->widgets().dialog_list->isEnabled());
    EXPECT_EQ(window->live_controller().state().live_scheduler, nullptr);
    EXPECT_TRUE(audio::parec_children("microphone").empty());
}

// A worker held by SIGSTOP keeps the microphone's first batch running: two more wait, the fourth
// is lost and counted. After Stop the drain makes no progress, and the watchdog (shortened here)
// stops the three jobs, replaces the workers and names them; the next Start loads the model again.
TEST_F(LiveWindow, AHeldWorkerOverflowsTheDeviceQueueAndTheWatchdogEndsTheStalledDrain) {
    add_call_routes();
    const std::int64_t dialog_id = repository().create_dialog("Созвон").id;
    const auto window = window_over_server();
    show_at(*window, 1100, 700);
    start_listening(*window);
    const std::vector<pid_t> workers = window->model_load_controller().transcription_service()->worker_pids();
    ASSERT_FALSE(workers.empty());
    for (const pid_t pid : workers) ASSERT_EQ(::kill(pid, SIGSTOP), 0);

    const LiveState& live = window->live_controller().state();
    const auto batches_seen = [&] {
        const auto& scheduler = live.live_scheduler;
        return (scheduler ? scheduler->active_count() + scheduler->pending_count() : 0) +
               static_cast<std::size_t>(live.live_queue_overflow);
    };
    const std::vector<std::string> phrases{"Good morning, can you hear me well today?",
                                           "Yes, and here comes another sentence for you.",
                                           "I am still talking to you about the numbers.",
                                           "This fourth sentence will be lost on the way."};
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        server().play(spoken(phrases[i]), microphone_input());
        ASSERT_TRUE(QTest::qWaitFor([&] { return batches_seen() == i + 1; }, WORKER_WAIT_MS)) << i;
    }
    EXPECT_EQ(live.live_queue_overflow, 1);
    EXPECT_EQ(live.live_scheduler->active_count(), 1U);
    EXPECT_EQ(live.live_scheduler->pending_count(), 2U);
    EXPECT_EQ(status(*window), "Live-очередь переполнена; пакет не обработан: ('self', 'microphone')");

    window->timers().live_drain_watchdog->setInterval(2000);
    const std::string stalled =
        "Live-очередь не завершилась вовремя; остановлено заданий: 3. Live-модель будет загружена заново при "
        "следующем Start.";
    {
        PopupAnswers answers({press("OK")});
        QTest::mouseClick(window->widgets().stop_button, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return status(*window) == stalled; }, WORKER_WAIT_MS)) << status(*window);
        EXPECT_EQ(answers.only_message(), stalled);
    }
    EXPECT_EQ(window->operation_state().ui_state(), "idle");
    EXPECT_TRUE(utterances(dialog_id).empty());
    for (const pid_t pid : workers) EXPECT_TRUE(tindrel::testing::wait_until_gone(pid)) << pid;
    EXPECT_FALSE(window->model_load_controller().live_model_ready());
    {
        PopupAnswers answers({press("Нет")});
        QTest::mouseClick(window->widgets().start_button, Qt::LeftButton);
        EXPECT_THAT(answers.only_message(), StartsWith("Для live-записи модель «base» уже найдена"));
    }
    EXPECT_EQ(window->operation_state().ui_state(), "idle");
}

// A recognition worker killed between batches breaks its pool: the next batch fails once with a
// warning, the live service is replaced, and the batch after it is recognised and stored.
TEST_F(LiveWindow, AKilledWorkerCostsOneBatchAndLaterBatchesAreStored) {
    add_call_routes();
    const std::int64_t dialog_id = repository().create_dialog("Созвон").id;
    const auto window = window_over_server();
    show_at(*window, 1100, 700);
    start_listening(*window);
    const auto broken = window->model_load_controller().transcription_service();
    for (const pid_t pid : broken->worker_pids()) {
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(tindrel::testing::wait_until_gone(pid));
    }
    {
        PopupAnswers answers({press("OK")});
        server().play(spoken("Good morning, can you hear me well today?"), microphone_input());
        ASSERT_TRUE(QTest::qWaitFor([&] { return answers.seen().size() == 1; }, WORKER_WAIT_MS)) << status(*window);
    }
    EXPECT_EQ(status(*window), "Transcription error");
    EXPECT_NE(window->model_load_controller().transcription_service(), broken);
    server().play(spoken("Yes, and now the new workers hear me."), microphone_input());
    ASSERT_TRUE(QTest::qWaitFor([&] { return count_of(dialog_id, core::Source::self) == 1; }, WORKER_WAIT_MS))
        << status(*window);
    QTest::mouseClick(window->widgets().stop_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until_drained(*window)) << status(*window);
    EXPECT_THAT(status(*window), StartsWith("Stopped"));
    EXPECT_EQ(utterances(dialog_id).size(), 1U);
}

// The other side's phrase played while listening, which the microphone hears as well: the session
// is stopped once the remote phrase is stored (and, when `kept` counts one, the microphone's line
// too), and the final status is returned once the drain has ended. `once_both_heard` runs when both
// routes are captured, before the phrase plays.
std::string LiveWindow::stopped_after_remote_phrase_heard_twice(const std::string& output, std::size_t kept,
                                                                const std::function<void()>& once_both_heard) {
    const std::int64_t dialog_id = repository().create_dialog("Созвон").id;
    const auto window = window_over_server();
    show_at(*window, 1100, 700);
    start_listening(*window);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->level_meters().activity_by_device().size() == 2; },
                                WORKER_WAIT_MS));
    if (once_both_heard) once_both_heard();
    server().play(spoken("Yes, I can hear you, let us start the meeting now."), output);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return count_of(dialog_id, core::Source::remote) == 1 && count_of(dialog_id, core::Source::self) == kept;
        },
        WORKER_WAIT_MS))
        << status(*window);
    QTest::mouseClick(window->widgets().stop_button, Qt::LeftButton);
    EXPECT_TRUE(wait_until_drained(*window)) << status(*window);
    EXPECT_EQ(count_of(dialog_id, core::Source::remote), 1U);
    EXPECT_EQ(count_of(dialog_id, core::Source::self), kept);
    return status(*window);
}

// What the output plays reaches the microphone sample for sample, as through a virtual cable that
// copies the output into the microphone: one stream played into both sinks at the capture's rate.
// The remote phrase is stored once, on its side, its copy in the microphone is dropped, and Stop
// reports it.
TEST_F(LiveWindow, AnExactCopyOfTheRemotePhraseInTheMicrophoneIsDroppedAndReportedAtStop) {
    add_call_routes();
    server().load_combine_sink("speakers", {"call", microphone_input()});
    EXPECT_THAT(stopped_after_remote_phrase_heard_twice("speakers", 0),
                StartsWith("Stopped · эхо подавлено: 1, final p50/p95: "));
}

// What the speakers play is picked up again through a loopback at a sound card's rate, so the copy
// is resampled there and back and the loopback is still settling its latency while the phrase is
// heard: no near-exact copy (sound through the air never is one), so the microphone's line is the
// user's own and is kept.
TEST_F(LiveWindow, AResampledCopyOfTheRemotePhraseInTheMicrophoneIsKept) {
    add_call_routes();
    const auto load_loopback = [&] {
        server().pactl({"load-module", "module-loopback", "source=call.monitor", "sink=" + microphone_input(),
                        "rate=44100", "latency_msec=100"});
    };
    EXPECT_THAT(stopped_after_remote_phrase_heard_twice("call", 1, load_loopback),
                StartsWith("Stopped · final p50/p95: "));
}

// Both sides say a word the moment the window reads "Прослушивание": each makes a batch (capture
// records from then on, however long its streams took to start).
TEST_F(LiveWindow, ShortPhrasesRightAfterListeningShowsAreHeardOnBothSides) {
    add_call_routes();
    repository().create_dialog("Созвон");
    const auto window = window_over_server();
    show_at(*window, 1100, 700);
    std::vector<core::Source> batches;
    QObject::connect(&window->app_signals(), &AppSignals::batch_ready, window.get(),
                     [&](const audio::LiveBatchEnvelope& envelope) { batches.push_back(envelope.batch.source); });
    const fs::path mic_phrase = spoken("Good morning.");
    const fs::path remote_phrase = spoken("Hello.");
    start_listening(*window);
    {
        const auto mic_player = server().start_playing(mic_phrase, microphone_input());
        const auto remote_player = server().start_playing(remote_phrase, "call");
        ASSERT_TRUE(QTest::qWaitFor([&] { return batches.size() == 2; }, WORKER_WAIT_MS)) << batches.size();
    }
    EXPECT_THAT(batches, ::testing::UnorderedElementsAre(core::Source::self, core::Source::remote));
}

TEST_F(LiveWindow, AMissingRouteIsNamedInACriticalPopupAndNothingStarts) {
    const struct {
        bool output;
        std::string missing;
    } cases[] = {{false, "Не найдено: микрофон, системный звук."}, {true, "Не найдено: микрофон."}};
    for (const auto& c : cases) {
        if (c.output) {
            server().load_null_sink("call");
            server().set_default_sink("call");
        }
        repository().create_dialog("Созвон");
        const auto window = window_over_server();
        {
            PopupAnswers answers({press("OK")});
            window->live_controller().start_listening_after_model();
            EXPECT_THAT(answers.only_message(), EndsWith(c.missing));
            EXPECT_THAT(answers.only_message(), StartsWith("Live-режим требует два раздельных маршрута"));
        }
        EXPECT_EQ(window->operation_state().ui_state(), "idle");
        EXPECT_EQ(window->live_controller().state().live_session->state(), audio::LiveSessionState::idle);
        EXPECT_THAT(log_text(), HasSubstr("live capture route preflight failed"));
    }
}

TEST_F(LiveWindow, ClosingWhileListeningStopsCaptureAndWorkersWithinSeconds) {
    add_call_routes();
    repository().create_dialog("Созвон");
    auto window = window_over_server();
    show_at(*window, 1100, 700);
    start_listening(*window);
    const std::vector<pid_t> workers = window->model_load_controller().transcription_service()->worker_pids();
    ASSERT_FALSE(workers.empty());

    // Both sides are captured (each has reported its level); then both talk through the close.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->level_meters().activity_by_device().size() == 2; },
                                WORKER_WAIT_MS));
    const std::string speech =
        "We keep talking while the window closes, one sentence after another, about the quarterly "
        "numbers, the contract, the delivery dates and everything else that is still open.";
    const auto mic_player = server().start_playing(spoken(speech), microphone_input());
    const auto remote_player = server().start_playing(spoken(speech), "call");
    QTest::qWait(3000);  // speech under way, not a condition of the test

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(window->close());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(window->capture_stop_outlived_close());
    EXPECT_TRUE(audio::parec_children("microphone").empty());
    EXPECT_TRUE(audio::parec_children("call.monitor").empty());
    for (const pid_t pid : workers) EXPECT_TRUE(tindrel::testing::wait_until_gone(pid)) << pid;
    QTest::qWait(500);  // late completions of the killed jobs reach a closed window
    EXPECT_THAT(log_text(), Not(HasSubstr("failed during window teardown")));
    window.reset();
}

// A start that fails (here: the capture backend refuses) stops capture as Stop does. While the
// driver's stop hangs, the watchdog (shortened here) tells so instead of a silent drain and Start
// stays blocked; once it has stopped, the start failure is the final status and Start is free.
class LiveStartFailure : public WindowTest {};

TEST_F(LiveStartFailure, AFailedStartArmsTheWatchdogWhileTheDriverStops) {
    HangingBackend backend({audio::CaptureDevice{.name = "mic", .source = core::Source::self, .is_default = true},
                            audio::CaptureDevice{.name = "speakers.monitor",
                                                 .source = core::Source::remote,
                                                 .is_loopback = true,
                                                 .is_default = true}});
    credentials::InMemoryCredentialStore credentials;
    repository().create_dialog("Созвон");
    const std::string refusal = "The capture device is busy.";
    backend.start_failure = refusal;
    MainWindow window(repository(), backend, &credentials);
    show_at(window, 1100, 700);
    window.timers().live_drain_watchdog->setInterval(300);
    {
        PopupAnswers answers({press("OK")});
        window.live_controller().start_listening_after_model();
        EXPECT_EQ(answers.only_message(), refusal);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return backend.stopping(); }));
    const std::string blocked = "Аудиодрайвер еще останавливается; новая live-сессия пока заблокирована.";
    ASSERT_TRUE(QTest::qWaitFor([&] { return text_of(window.widgets().status_label->text()) == blocked; }));
    EXPECT_EQ(window.operation_state().ui_state(), "live_draining");
    EXPECT_FALSE(window.widgets().start_button->isEnabled());
    EXPECT_THAT(log_text(), HasSubstr("live capture stop did not finish within the drain watchdog"));

    backend.release();
    const std::string failure = "Ошибка запуска захвата: " + refusal;
    ASSERT_TRUE(QTest::qWaitFor([&] { return text_of(window.widgets().status_label->text()) == failure; }))
        << text_of(window.widgets().status_label->text());
    EXPECT_EQ(window.operation_state().ui_state(), "idle");
    EXPECT_TRUE(window.widgets().start_button->isEnabled());
    EXPECT_EQ(window.live_controller().state().live_session->state(), audio::LiveSessionState::idle);
}

}  // namespace
}  // namespace tindrel::ui::testing
