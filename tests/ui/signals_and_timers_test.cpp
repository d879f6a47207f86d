// The window's timers and its signal hub: intervals and kinds, delivery on the window's thread,
// and hub signals emitted on other threads reaching their slot queued, in order, with their payload.
#include <QLabel>
#include <QObject>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/logging.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

using WindowSignals = WindowTest;

// Each timer is compared as build_window() leaves it, before the test waits on any event, so a
// timer counted as running was started while the window was built.
TEST_F(WindowSignals, TimersHaveTheirIntervalsAndKindsAndFireOnTheWindowThread) {
    const auto window = build_window();
    const WindowTimers& timers = window->timers();
    struct Case {
        const char* name;
        QTimer* timer;
        int interval_ms;
        bool single_shot;
        bool running;
    };
    // The last two columns are single shot and running. The first two timers repeat and already
    // run; the other three must exist with their interval set but stay idle. The sidebar row, for
    // example, expects 250 ms, one shot, not yet started.
    const std::vector<Case> cases{
        {"processing", timers.processing_timer, 150, false, true},
        {"activity", timers.activity_timer, 250, false, true},
        {"model load", timers.model_load_timer, 1000, false, false},
        {"live drain watchdog", timers.live_drain_watchdog, 180000, true, false},
        {"sidebar width save", timers.sidebar_width_save_timer, 250, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.timer, nullptr);
        EXPECT_EQ(c.timer->interval(), c.interval_ms);
        EXPECT_EQ(c.timer->isSingleShot(), c.single_shot);
        EXPECT_EQ(c.timer->isActive(), c.running);
        // A QTimer fires in the event loop of the thread it belongs to, so this also covers the
        // three idle timers, which are not seen firing below.
        EXPECT_EQ(c.timer->thread(), window->thread());
    }

    // The two running timers deliver, each on the window's thread.
    for (QTimer* timer : {timers.processing_timer, timers.activity_timer}) {
        // Starts as null for each timer, so the second one has to fire itself to end the wait.
        QThread* fired_on = nullptr;
        const QMetaObject::Connection seen = QObject::connect(timer, &QTimer::timeout, window.get(),
                                                              [&] { fired_on = QThread::currentThread(); });
        // qWaitFor() runs this thread's event loop while it waits; without that no timeout would
        // be delivered.
        ASSERT_TRUE(QTest::qWaitFor([&] { return fired_on != nullptr; }));
        EXPECT_EQ(fired_on, window->thread());
        // The lambda holds a reference to fired_on, which goes out of scope with this loop turn
        // while the timer keeps running, so the connection has to end first.
        QObject::disconnect(seen);
    }
}

TEST_F(WindowSignals, AStatusEmittedOnAnotherThreadReachesTheStatusLineQueued) {
    // With "en" set, the Russian status emitted below must show as "Listening", so the check
    // covers translation as well as delivery.
    write_settings({{"language_mode", "en"}});
    const auto window = build_window();
    window->set_status("Stopped");
    {
        // The jthread joins at the end of this block, so the emit has finished before the label is
        // read. An unchanged label then means the call is waiting in the queue, not that the
        // thread was slow.
        std::jthread capture(core::logged_thread(
            "capture-test", [&] { Q_EMIT window->app_signals().status_changed("Прослушивание"); }));
    }
    // Queued: nothing changes until the window's thread runs its events.
    EXPECT_EQ(text_of(window->widgets().status_label->text()), "Stopped");
    settle();
    EXPECT_EQ(text_of(window->widgets().status_label->text()), "Listening");

    // Emitted on the window's own thread, the slot runs before the emit returns.
    Q_EMIT window->app_signals().status_changed("Stopped");
    // There is no settle() before this check: the emitter and the receiver share a thread, so the
    // slot is called directly.
    EXPECT_EQ(text_of(window->widgets().status_label->text()), "Stopped");
}

// Record payloads cross threads as values, in emission order, and arrive on the window's thread.
TEST_F(WindowSignals, RecordPayloadsFromAnotherThreadArriveInOrderOnTheWindowThread) {
    const auto window = build_window();
    // These vectors store copies, because the references passed to the lambdas need not outlive
    // the call.
    std::vector<std::tuple<core::ActivityUpdate, QThread*>> delivered;
    std::vector<std::tuple<std::int64_t, ModelKey, recognition::WhisperRuntime>> ready;
    std::vector<std::tuple<TranscriptionOutput, OptionalDialogId, std::string>> transcribed;
    // The window is the context object, so its thread decides where the lambda runs; an emit from
    // another thread is queued to it.
    QObject::connect(&window->app_signals(), &AppSignals::activity_changed, window.get(),
                     [&](const core::ActivityUpdate& update) {
                         delivered.emplace_back(update, QThread::currentThread());
                     });
    QObject::connect(
        &window->app_signals(), &AppSignals::model_load_ready, window.get(),
        [&](std::int64_t generation, const ModelKey& key, const recognition::WhisperRuntime& runtime) {
            ready.emplace_back(generation, key, runtime);
        });
    QObject::connect(&window->app_signals(), &AppSignals::transcription_ready, window.get(),
                     [&](const TranscriptionOutput& output, const OptionalDialogId& dialog_id,
                         const std::string& job_id) { transcribed.emplace_back(output, dialog_id, job_id); });

    core::ActivityUpdate first{
        .source = core::Source::remote, .device_name = "call.monitor", .rms_level = 0.25};
    // The second update differs from the first in two fields, so swapped or repeated deliveries
    // fail the comparisons below.
    core::ActivityUpdate second = first;
    second.is_voice = true;
    second.speech_probability = 0.875;
    const ModelKey key{.model_size = "small", .device = "cpu", .compute_type = "int8", .device_index = 0};
    const recognition::WhisperRuntime runtime{.reason = "CPU selected in settings"};
    const TranscriptionResults turns{{.source = core::Source::remote, .text = "первая"},
                                     {.source = core::Source::remote, .text = "вторая"}};
    {
        // Capturing by reference is sound here because the thread is joined before the payloads
        // leave scope.
        std::jthread capture(core::logged_thread("capture-test", [&] {
            Q_EMIT window->app_signals().activity_changed(first);
            Q_EMIT window->app_signals().activity_changed(second);
            Q_EMIT window->app_signals().model_load_ready(7, key, runtime);
            Q_EMIT window->app_signals().transcription_ready(TranscriptionOutput{turns}, 5, "live-1");
        }));
    }
    EXPECT_TRUE(delivered.empty());
    settle();
    // An assertion rather than an expectation, since the next lines index into the vector.
    ASSERT_EQ(delivered.size(), 2U);
    EXPECT_EQ(std::get<0>(delivered[0]), first);
    EXPECT_EQ(std::get<0>(delivered[1]), second);
    for (const auto& [update, thread] : delivered) EXPECT_EQ(thread, window->thread());
    ASSERT_EQ(ready.size(), 1U);
    EXPECT_EQ(std::get<0>(ready[0]), 7);
    EXPECT_EQ(std::get<1>(ready[0]), key);
    EXPECT_EQ(std::get<2>(ready[0]), runtime);
    ASSERT_EQ(transcribed.size(), 1U);
    EXPECT_EQ(std::get<0>(transcribed[0]), TranscriptionOutput{turns});
    EXPECT_EQ(std::get<1>(transcribed[0]), OptionalDialogId{5});
    EXPECT_EQ(std::get<2>(transcribed[0]), "live-1");
}

}  // namespace
}  // namespace tindrel::ui::testing
