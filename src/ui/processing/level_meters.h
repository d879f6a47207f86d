#pragma once

// The two level meters under the toolbar: the input bar follows the microphone side ("self"), the
// output bar the system-output side ("remote"). They keep the latest level report per capture
// device, redraw on every report and on every tick of the activity timer, and fall back to
// "ожидание" once a device stops reporting.

#include <QObject>

#include "core/records.h"
#include "ui/context/operation_state.h"
#include "ui/context/window_context.h"
#include "ui/processing/meter_reading.h"
#include "ui/window_widgets.h"

class QProgressBar;
class QTimer;

namespace tindrel::ui {

class LevelMeters : public QObject {
    Q_OBJECT

public:
    // Takes the hub's level reports and redraws on every tick of `activity_timer`.
    LevelMeters(WindowContext& context, const OperationState& operation, const WindowWidgets& widgets,
                QTimer* activity_timer, QObject* parent = nullptr);

    // Keeps the report as its device's latest, and redraws; nothing while the window closes.
    void on_activity_changed(const core::ActivityUpdate& activity);
    void refresh_activity_bars();
    // Forgets every report (listening starts, a drain ends).
    void clear_activity() { activity_by_device_.clear(); }
    const ActivityByDevice& activity_by_device() const { return activity_by_device_; }

private:
    void update_meter(core::Source source, QProgressBar* meter, std::string_view label);

    WindowContext& context_;
    const OperationState& operation_;
    const WindowWidgets& widgets_;
    ActivityByDevice activity_by_device_;
};

}  // namespace tindrel::ui
