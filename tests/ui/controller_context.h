#pragma once

// A context of its own for a controller under test: the window's store, language, popups and
// status line, with operation flags, a closing flag and a signal hub that the test owns, so that
// it can put the controller in states the window has no controls for yet.

#include <atomic>

#include "ui/app_signals.h"
#include "ui/context/operation_state.h"
#include "ui/context/window_context.h"
#include "ui/main_window.h"
#include "ui/window_state.h"

namespace tindrel::ui::testing {

struct ControllerContext {
    explicit ControllerContext(MainWindow& window)
        : settings(window.state().settings),
          context(window.repository(), window.translator(), settings, window, window, app_signals, closing) {}

    settings::LoadedSettings settings;
    std::atomic<bool> closing{false};
    AppSignals app_signals;
    ModelLoadState model_load;
    SummaryState summaries;
    LiveState live;
    MediaImportState media_import;
    CloudState cloud;
    OperationState operation{model_load, summaries, live, media_import, cloud};
    WindowContext context;
};

}  // namespace tindrel::ui::testing
