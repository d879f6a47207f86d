// The level meters: what a bar shows for the latest reports of its source's devices (a table),
// and the meters in the window, fed by the signal hub from a capture-side thread and redrawn by
// the activity timer until a silent device falls back to "ожидание".
#include <QProgressBar>
#include <QTest>
#include <QTimer>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller_context.h"
#include "core/constants.h"
#include "core/wall_clock.h"
#include "ui/internal/widget_factory.h"
#include "ui/processing/level_meters.h"
#include "ui/processing/meter_reading.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

using core::ActivityUpdate;
using core::Source;

// A fixed clock for the table: a report's age is set by its case and not by how long the test
// takes.
constexpr double NOW = 1'700'000'000.0;

// The base of the helpers below; fields not set here keep the defaults of ActivityUpdate.
ActivityUpdate report(Source source, std::string device, double age_seconds) {
    ActivityUpdate update;
    update.source = source;
    update.device_name = std::move(device);
    update.updated_at = NOW - age_seconds;
    return update;
}

// A report 0.1 seconds old, which counts as fresh unless the case passes it through aged().
ActivityUpdate voiced(Source source, std::string device, double probability) {
    ActivityUpdate update = report(source, std::move(device), 0.1);
    update.is_voice = true;
    update.speech_probability = probability;
    update.recording = true;
    return update;
}

ActivityUpdate level(Source source, std::string device, double rms, double probability) {
    ActivityUpdate update = report(source, std::move(device), 0.1);
    update.rms_level = rms;
    update.speech_probability = probability;
    return update;
}

// An open segment in which silence has run for part of its limit: 450 of 1000 ms reads as 45%.
ActivityUpdate silence(Source source, std::string device, std::int64_t elapsed_ms, std::int64_t limit_ms) {
    ActivityUpdate update = report(source, std::move(device), 0.1);
    update.recording = true;
    update.silence_elapsed_ms = elapsed_ms;
    update.silence_limit_ms = limit_ms;
    return update;
}

// Works on its own copy, so the age is replaced whatever the other helper had set.
ActivityUpdate aged(ActivityUpdate update, double age_seconds) {
    update.updated_at = NOW - age_seconds;
    return update;
}

// Keyed by source and device together, so a second update with the same pair would replace the
// first.
ActivityByDevice devices(const std::vector<ActivityUpdate>& updates) {
    ActivityByDevice map;
    for (const ActivityUpdate& update : updates) map[{update.source, update.device_name}] = update;
    return map;
}

TEST(MeterReading, ShowsTheLoudestOrMostAdvancedFreshDeviceOfItsSource) {
    struct Case {
        std::string name;
        std::vector<ActivityUpdate> updates;
        // When false, the reading must be idle even for a fresh voiced report.
        bool listening;
        // The expected bar value, then the expected text; the bar stays at 0 for voice, where only
        // the text carries the figure.
        MeterReading input;
    };
    // Percentages round half to even: 0.875 gives 87.5 and so 88, 0.625 gives 62.5 and so 62; both
    // are exact in binary, so these are true halves. With several fresh devices voice goes before
    // silence and silence before level. Figures may come from different devices: levels 0.10 and
    // 0.30 with speech 0.6 and 0.1 read as 30% and 60%, and a voiced device at 0.7 beside an
    // unvoiced one at 0.95 reads as voice 95%.
    const std::vector<Case> cases{
        {"not listening", {voiced(Source::self, "mic", 0.9)}, false, {0, "Вход: ожидание"}},
        {"no report", {}, true, {0, "Вход: ожидание"}},
        {"only the other source reports", {voiced(Source::remote, "out", 0.9)}, true, {0, "Вход: ожидание"}},
        {"a report two seconds old", {aged(voiced(Source::self, "mic", 0.9), 2.0)}, true, {0, "Вход: ожидание"}},
        {"a report just at the idle limit counts",
         {aged(voiced(Source::self, "mic", 0.5), core::ACTIVITY_IDLE_SECONDS)},
         true,
         {0, "Вход: голос 50%"}},
        {"voiced: a half rounds up to even", {voiced(Source::self, "mic", 0.875)}, true, {0, "Вход: голос 88%"}},
        {"voiced: a half rounds down to even", {voiced(Source::self, "mic", 0.625)}, true, {0, "Вход: голос 62%"}},
        {"level and speech", {level(Source::self, "mic", 0.034, 0.2)}, true, {3, "Вход: уровень 3% / речь 20%"}},
        {"a level above full scale: the bar is full, the text is not limited",
         {level(Source::self, "mic", 1.234, 0.0)},
         true,
         {100, "Вход: уровень 123% / речь 0%"}},
        {"silence in an open segment", {silence(Source::self, "mic", 450, 1000)}, true, {45, "Вход: тишина 45%"}},
        {"a silence limit of 0", {silence(Source::self, "mic", 0, 0)}, true, {100, "Вход: тишина 100%"}},
        {"two microphones: the loudest level and the surest speech",
         {level(Source::self, "mic A", 0.10, 0.6), level(Source::self, "mic B", 0.30, 0.1)},
         true,
         {30, "Вход: уровень 30% / речь 60%"}},
        {"two microphones: one voiced wins, with the highest probability",
         {voiced(Source::self, "mic A", 0.7), level(Source::self, "mic B", 0.5, 0.95)},
         true,
         {0, "Вход: голос 95%"}},
        {"two microphones: the most advanced silence",
         {silence(Source::self, "mic A", 200, 1000), silence(Source::self, "mic B", 700, 1000),
          level(Source::self, "mic C", 0.9, 0.1)},
         true,
         {70, "Вход: тишина 70%"}},
        {"a stale voiced device does not hide a fresh silent one",
         {aged(voiced(Source::self, "mic A", 0.9), 3.0), silence(Source::self, "mic B", 250, 1000)},
         true,
         {25, "Вход: тишина 25%"}},
    };
    for (const Case& row : cases) {
        // Names the failing row; the loop goes on to the remaining rows after a failure.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(meter_reading(devices(row.updates), Source::self, "Вход", row.listening, NOW), row.input);
    }
}

class LevelMetersInWindow : public WindowTest {};

// Reports come from a capture-side thread through the hub; the bar shows the composed text
// translated whole, and falls back to idle by the timer once the device has gone quiet.
TEST_F(LevelMetersInWindow, ReportsFromACaptureThreadShowAndGoStale) {
    // Written before the window is built, so that the meters made below speak English although
    // their bars start with Russian text.
    write_settings({{"language_mode", "en"}});
    const auto window = build_window();
    ControllerContext own(*window);
    own.live.listening = true;
    // Bars made as the window makes its meters.
    const std::unique_ptr<QProgressBar> input_bar(internal::make_progress(nullptr, "inputMeter", "Вход: ожидание"));
    // The bars have no parent widget, so these pointers own them; they are declared before the
    // meters and therefore outlive them.
    const std::unique_ptr<QProgressBar> output_bar(internal::make_progress(nullptr, "outputMeter", "Выход: ожидание"));
    QProgressBar& input = *input_bar;
    QProgressBar& output = *output_bar;
    WindowWidgets widgets;
    widgets.input_meter = &input;
    widgets.output_meter = &output;
    QTimer activity_timer;
    activity_timer.setInterval(250);
    LevelMeters meters(own.context, own.operation, widgets, &activity_timer);
    activity_timer.start();

    ActivityUpdate mic = voiced(Source::self, "USB mic", 0.875);
    // The helper stamped a time taken from the fixed NOW, but these meters go by the real clock
    // and would treat that report as stale.
    mic.updated_at = core::wall_clock_seconds();
    ActivityUpdate speakers = level(Source::remote, "Monitor of Speakers", 0.25, 0.5);
    speakers.updated_at = mic.updated_at;
    // The lambda holds references to locals of the test, so the thread has to be joined before
    // they go away.
    std::thread capture([&] {
        Q_EMIT own.app_signals.activity_changed(mic);
        Q_EMIT own.app_signals.activity_changed(speakers);
    });
    capture.join();
    // The join proves only that the signals were sent. Reports from another thread arrive through
    // the event loop, which this wait keeps running; the later checks need both of them, hence the
    // assert.
    ASSERT_TRUE(QTest::qWaitFor([&] { return meters.activity_by_device().size() == 2; }, 5000));
    EXPECT_EQ(text_of(input.text()), "Input: voice 88%");
    EXPECT_EQ(input.value(), 0);
    EXPECT_EQ(text_of(output.text()), "Output: level 25% / speech 50%");
    EXPECT_EQ(output.value(), 25);

    // A newer report of the same device replaces the older one.
    mic.speech_probability = 0.625;
    mic.updated_at = core::wall_clock_seconds();
    // Sent from the test's own thread this time, so the new text is checked at once, without a
    // wait.
    Q_EMIT own.app_signals.activity_changed(mic);
    // Still two entries: the microphone's report went into its existing place.
    EXPECT_EQ(meters.activity_by_device().size(), 2U);
    EXPECT_EQ(text_of(input.text()), "Input: voice 62%");

    // No more reports: within the idle time and a few ticks both bars are idle again.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return text_of(input.text()) == "Input: idle" && text_of(output.text()) == "Output: idle"; }, 10000));
    // The bar has to drop from 25 as well, not just change its text.
    EXPECT_EQ(output.value(), 0);

    // While the window closes reports are not kept.
    meters.clear_activity();
    // The map was emptied first, so finding it empty below shows that the late report was dropped.
    own.closing = true;
    Q_EMIT own.app_signals.activity_changed(mic);
    EXPECT_TRUE(meters.activity_by_device().empty());
}

// The window's own meters hear its hub, but show idle while it is not listening.
TEST_F(LevelMetersInWindow, TheWindowIdleShowsIdleMetersWhateverItHears) {
    const auto window = build_window();
    ActivityUpdate mic = voiced(Source::self, "mic", 0.9);
    mic.updated_at = core::wall_clock_seconds();
    std::thread capture([&] { Q_EMIT window->app_signals().activity_changed(mic); });
    capture.join();
    // Waits until the report is stored, so that the idle text below comes from the window not
    // listening and not from a report still on its way.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->level_meters().activity_by_device().size() == 1; }, 5000));
    // The text is the telling check here: a voiced report would leave the bar at 0 too.
    EXPECT_EQ(text_of(window->widgets().input_meter->text()), "Вход: ожидание");
    EXPECT_EQ(text_of(window->widgets().output_meter->text()), "Выход: ожидание");
    EXPECT_EQ(window->widgets().input_meter->value(), 0);
}

}  // namespace
}  // namespace tindrel::ui::testing
