/*
 * Draws two level bars from a table of the newest report per capture device. A report from the hub
 * replaces its device's entry and redraws both bars; the activity timer redraws them from the same
 * table, so a bar can change with no new report.
 */
#include "ui/processing/level_meters.h"

#include <QProgressBar>
#include <QTimer>

#include "core/wall_clock.h"
#include "ui/app_signals.h"

namespace tindrel::ui {

LevelMeters::LevelMeters(WindowContext& context, const OperationState& operation, const WindowWidgets& widgets,
                         QTimer* activity_timer, QObject* parent)
    : QObject(parent), context_(context), operation_(operation), widgets_(widgets) {
    connect(&context_.app_signals, &AppSignals::activity_changed, this,
            [this](const core::ActivityUpdate& activity) { on_activity_changed(activity); });
    connect(activity_timer, &QTimer::timeout, this, [this] { refresh_activity_bars(); });
}

void LevelMeters::on_activity_changed(const core::ActivityUpdate& activity) {
    if (context_.closing.load()) return;
    // Keyed by side and device name together: two microphones keep separate entries, and one name
    // used on both sides does not collide.
    activity_by_device_[{activity.source, activity.device_name}] = activity;
    refresh_activity_bars();
}

void LevelMeters::refresh_activity_bars() {
    update_meter(core::Source::self, widgets_.input_meter, "Вход");
    update_meter(core::Source::remote, widgets_.output_meter, "Выход");
}

void LevelMeters::update_meter(core::Source source, QProgressBar* meter, std::string_view label) {
    // The clock is read anew at each redraw, which lets an unchanged report age.
    const MeterReading reading =
        meter_reading(activity_by_device_, source, label, operation_.listening(), core::wall_clock_seconds());
    meter->setValue(reading.value);
    meter->setFormat(context_.t(reading.text));
}

}  // namespace tindrel::ui
