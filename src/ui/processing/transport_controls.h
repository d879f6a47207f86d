#pragma once

// The three transport buttons: Start (resumes a paused import, else starts live listening), Pause
// (of a running import) and Stop (of whatever long operation runs, in a fixed order), and their
// enabled states and tool tips, recomputed from the operation state at every refresh.

#include <QObject>

#include "ui/context/dialog_selection.h"
#include "ui/context/edit_guard.h"
#include "ui/context/operation_state.h"
#include "ui/context/summary_stops.h"
#include "ui/context/window_context.h"
#include "ui/context/window_reload.h"
#include "ui/window_state.h"
#include "ui/window_widgets.h"

namespace tindrel::ui {

class LiveController;
class MediaImportController;
class ModelLoadController;

class TransportControls : public QObject {
    Q_OBJECT

public:
    // `media_import` is written only by Pause.
    TransportControls(WindowContext& context, const OperationState& operation, MediaImportState& media_import,
                      const WindowWidgets& widgets, WindowReload& reload, EditGuard& edit_guard,
                      DialogSelection& selection, LiveController& live, ModelLoadController& model_load,
                      MediaImportController& media_import_controller, QObject* parent = nullptr);

    // The summary operations' stops, once their controller exists.
    void set_summary_stops(SummaryStops* stops) { summary_stops_ = stops; }

    void start_or_resume();
    void pause_current_work();
    void stop_current_work();
    // Start, Pause and Stop with their tool tips; `edit_open`: an in-place edit is open.
    void refresh(bool edit_open) const;

private:
    WindowContext& context_;
    const OperationState& operation_;
    MediaImportState& media_import_;
    const WindowWidgets& widgets_;
    WindowReload& reload_;
    EditGuard& edit_guard_;
    DialogSelection& selection_;
    LiveController& live_;
    ModelLoadController& model_load_;
    MediaImportController& import_;
    SummaryStops* summary_stops_ = nullptr;
};

}  // namespace tindrel::ui
