// Start, Pause and Stop follow the operation state, recomputed from the owners' flags at every
// refresh (first row wins), with their tool tips; a sign-in, an open edit and a missing dialog
// turn Start off except while an import is paused.
#include <QLabel>
#include <QPushButton>

#include <functional>
#include <string>

#include <gmock/gmock.h>

#include "controller_context.h"
#include "ui/processing/transport_controls.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

class Transport : public WindowTest {};

// One row of the table: set() writes the owners' flags, and the other fields are the state, button
// switches and tool tips expected from them.
struct StateRow {
    std::string state;
    std::function<void(ControllerContext&)> set;
    bool start, pause, stop;
    std::string start_tip, stop_tip;
};

TEST_F(Transport, EveryStateEnablesItsButtonsAndToolTips) {
    // Created before the window, which then has an active dialog. Without one, Start would be off
    // in the idle row too.
    repository().create_dialog("Созвон");
    const auto window = build_window();
    ASSERT_TRUE(window->dialog_list_panel().active_dialog_id());
    const std::string busy = "Start недоступен во время текущей операции";
    const std::string summary = "AI / Саммери выполняется";
    const std::vector<StateRow> rows{
        {"idle", [](ControllerContext&) {}, true, false, false, "Начать live-запись", "Stop"},
        {"model_downloading",
         [](ControllerContext& c) {
             // The flag together with a job id means downloading; the next row sets the flag alone
             // and gets "model_loading".
             c.model_load.model_loading = true;
             c.model_load.active_model_download_job_id = "model-download-1";
         },
         false, false, true, "Модель загружается", "Stop"},
        {"model_loading", [](ControllerContext& c) { c.model_load.model_loading = true; }, false, false, true,
         "Модель загружается", "Stop"},
        {"summary_model_loading", [](ControllerContext& c) { c.summaries.summary_model_loading = true; }, false, false,
         true, summary, "Остановить подготовку саммери"},
        {"summary_running", [](ControllerContext& c) { c.summaries.summary_running = true; }, false, false, true,
         summary, "Остановить подготовку саммери"},
        // Stopping wins over a listening flag still set.
        {"live_draining",
         [](ControllerContext& c) {
             c.live.live_stopping = true;
             c.live.listening = true;
         },
         false, false, false, busy, "Stop"},
        {"listening", [](ControllerContext& c) { c.live.listening = true; }, false, false, true, busy, "Stop"},
        {"import_stopping",
         [](ControllerContext& c) {
             // A requested stop wins over the pause flag, and no button is on in this state,
             // unlike the paused row below.
             c.media_import.importing_media = true;
             c.media_import.import_stop_requested = true;
             c.media_import.import_paused = true;
         },
         false, false, false, busy, "Stop"},
        {"import_paused",
         [](ControllerContext& c) {
             // Start here means resume, so its tool tip changes. This row and idle are the only
             // ones where Start is on.
             c.media_import.importing_media = true;
             c.media_import.import_paused = true;
         },
         true, false, true, "Продолжить распознавание файла", "Stop"},
        {"import_running", [](ControllerContext& c) { c.media_import.importing_media = true; }, false, true, true,
         busy, "Stop"},
        // A model load and an import: the load's state.
        {"model_loading",
         [](ControllerContext& c) {
             // The load comes first, so Pause stays off although an import is marked as running.
             c.model_load.model_loading = true;
             c.media_import.importing_media = true;
         },
         false, false, true, "Модель загружается", "Stop"},
    };
    for (const StateRow& row : rows) {
        // A fresh context for each row keeps one row's flags out of the next. The window is
        // shared, so its buttons show the previous row's result until refresh() runs.
        ControllerContext context(*window);
        row.set(context);
        // Reads the flags from the test's context but drives the real window's widgets, so the
        // checks below look at the actual buttons.
        TransportControls transport(context.context, context.operation, context.media_import, window->widgets(),
                                    *window, window->chat_panel(), window->dialog_list_panel(),
                                    window->live_controller(), window->model_load_controller(),
                                    window->media_import_controller());
        // Checks the state derived from the flags first; if it is wrong, the button checks would
        // only report consequences.
        ASSERT_EQ(context.operation.ui_state(), row.state);
        transport.refresh(false);
        const WindowWidgets& widgets = window->widgets();
        EXPECT_EQ(widgets.start_button->isEnabled(), row.start) << row.state;
        EXPECT_EQ(widgets.pause_button->isEnabled(), row.pause) << row.state;
        EXPECT_EQ(widgets.stop_button->isEnabled(), row.stop) << row.state;
        EXPECT_EQ(text_of(widgets.start_button->toolTip()), row.start_tip) << row.state;
        EXPECT_EQ(text_of(widgets.stop_button->toolTip()), row.stop_tip) << row.state;

        // An open edit or a sign-in turns Start off, except for the resume of a paused import.
        transport.refresh(true);
        // The idle row shows the effect: Start was on after refresh(false) and is off now. In the
        // paused import it stays on, and in the other rows it was off already.
        EXPECT_EQ(widgets.start_button->isEnabled(), row.state == "import_paused") << row.state;
        // Followed by refresh(false), so the open edit no longer counts and the sign-in alone must
        // keep Start off.
        context.cloud.auth_in_progress = true;
        transport.refresh(false);
        EXPECT_EQ(widgets.start_button->isEnabled(), row.state == "import_paused") << row.state;
    }
}

// No dialog is created, so the window has no active one. The first pass has both import flags
// false and Start stays off; the second sets both and Start comes on, because resuming needs no
// dialog.
TEST_F(Transport, WithoutADialogOnlyAPausedImportCanStart) {
    const auto window = build_window();
    ASSERT_FALSE(window->dialog_list_panel().active_dialog_id());
    for (const bool paused : {false, true}) {
        ControllerContext context(*window);
        // Both flags get the same value: a paused import is still an import in progress, as in the
        // import_paused row of the table above.
        context.media_import.importing_media = paused;
        context.media_import.import_paused = paused;
        TransportControls transport(context.context, context.operation, context.media_import, window->widgets(),
                                    *window, window->chat_panel(), window->dialog_list_panel(),
                                    window->live_controller(), window->model_load_controller(),
                                    window->media_import_controller());
        transport.refresh(false);
        EXPECT_EQ(window->widgets().start_button->isEnabled(), paused);
    }
    // Pause outside a running import changes nothing.
    ControllerContext context(*window);
    // Uses a new context with no import flags set, so the first pause call below starts from idle.
    TransportControls transport(context.context, context.operation, context.media_import, window->widgets(), *window,
                                window->chat_panel(), window->dialog_list_panel(), window->live_controller(),
                                window->model_load_controller(),
                                    window->media_import_controller());
    // With no import running the call must leave import_paused alone; otherwise a pause flag would
    // be set with nothing to resume.
    transport.pause_current_work();
    EXPECT_FALSE(context.media_import.import_paused);
    context.media_import.importing_media = true;
    // The same call now finds a running import, so it sets the flag and reports the pause in the
    // window's status label.
    transport.pause_current_work();
    EXPECT_TRUE(context.media_import.import_paused);
    EXPECT_EQ(text_of(window->widgets().status_label->text()), "Импорт на паузе");
}

}  // namespace
}  // namespace tindrel::ui::testing
