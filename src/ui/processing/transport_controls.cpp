/*
 * Routes the three transport buttons to the live, import, model load and summary controllers
 * according to the current operation state. The clicks are connected in the constructor, and each
 * handler reads the state again when it runs. refresh derives the enabled flags and tool tips from
 * that same state and stores nothing, so it has to be called after a state change for the buttons
 * to follow.
 */
#include "ui/processing/transport_controls.h"

#include <string_view>

#include <QPushButton>

#include "ui/processing/live_controller.h"
#include "ui/processing/media_import_controller.h"
#include "ui/processing/model_load_controller.h"

namespace tindrel::ui {

namespace {

// The returned views point at string literals, so they stay valid after the call. States without a
// text of their own get the last one.
std::string_view start_tool_tip(std::string_view state) {
    if (state == operation::IMPORT_PAUSED) return "Продолжить распознавание файла";
    if (state == operation::IDLE) return "Начать live-запись";
    if (state == operation::MODEL_LOADING || state == operation::MODEL_DOWNLOADING) return "Модель загружается";
    if (state == operation::SUMMARY_RUNNING || state == operation::SUMMARY_MODEL_LOADING) {
        return "AI / Саммери выполняется";
    }
    return "Start недоступен во время текущей операции";
}

std::string_view stop_tool_tip(std::string_view state) {
    if (state == operation::SUMMARY_RUNNING || state == operation::SUMMARY_MODEL_LOADING) {
        return "Остановить подготовку саммери";
    }
    return "Stop";
}

// A state missing from this list leaves Stop disabled, so a new stoppable operation needs an entry
// here as well as a branch in stop_current_work.
bool stop_enabled(std::string_view state) {
    for (const std::string_view stoppable :
         {operation::LISTENING, operation::IMPORT_PAUSED, operation::IMPORT_RUNNING, operation::SUMMARY_RUNNING,
          operation::SUMMARY_MODEL_LOADING, operation::MODEL_DOWNLOADING, operation::MODEL_LOADING}) {
        if (state == stoppable) return true;
    }
    return false;
}

}  // namespace

TransportControls::TransportControls(WindowContext& context, const OperationState& operation,
                                     MediaImportState& media_import, const WindowWidgets& widgets,
                                     WindowReload& reload, EditGuard& edit_guard, DialogSelection& selection,
                                     LiveController& live, ModelLoadController& model_load,
                                     MediaImportController& media_import_controller, QObject* parent)
    : QObject(parent),
      context_(context),
      operation_(operation),
      media_import_(media_import),
      widgets_(widgets),
      reload_(reload),
      edit_guard_(edit_guard),
      selection_(selection),
      live_(live),
      model_load_(model_load),
      import_(media_import_controller) {
    connect(widgets_.start_button, &QPushButton::clicked, this, [this] { start_or_resume(); });
    connect(widgets_.pause_button, &QPushButton::clicked, this, [this] { pause_current_work(); });
    connect(widgets_.stop_button, &QPushButton::clicked, this, [this] { stop_current_work(); });
}

void TransportControls::start_or_resume() {
    // An open edit must be resolved before either a resume or a new recording; if that returns
    // false, the click does nothing.
    if (edit_guard_.edit_open() && !edit_guard_.resolve_pending_edit()) return;
    if (operation_.ui_state() == operation::IMPORT_PAUSED) {
        import_.resume_media_import();
        return;
    }
    live_.start_listening();
}

void TransportControls::pause_current_work() {
    if (operation_.ui_state() != operation::IMPORT_RUNNING) return;
    // Pausing only sets the shared flag and clears any earlier pause reason; no call goes to the
    // import controller from here.
    media_import_.import_paused = true;
    media_import_.media_import_pause_reason.reset();
    context_.status_line.set_status("Импорт на паузе");
    reload_.refresh_transport_state();
}

void TransportControls::stop_current_work() {
    // The first match wins and one click stops one operation, so a model load is stopped before
    // any listening or import.
    if (operation_.model_loading()) {
        model_load_.stop_model_load();
        return;
    }
    if (operation_.listening()) {
        live_.stop_listening();
        return;
    }
    // The pointer stays null until set_summary_stops is called; both summary branches are then
    // skipped.
    if (summary_stops_ != nullptr && operation_.ui_state() == operation::SUMMARY_MODEL_LOADING) {
        summary_stops_->request_stop_summary_model_download();
        return;
    }
    if (summary_stops_ != nullptr && operation_.ui_state() == operation::SUMMARY_RUNNING) {
        summary_stops_->request_stop_summary();
        return;
    }
    // A live drain ends by itself or by its watchdog.
    if (operation_.importing_media()) import_.request_stop_media_import();
}

void TransportControls::refresh(bool edit_open) const {
    const std::string_view state = operation_.ui_state();
    const bool operation_idle = state == operation::IDLE && !operation_.auth_in_progress();
    const bool action_idle = operation_idle && !edit_open;
    const bool paused = state == operation::IMPORT_PAUSED;
    // A paused import enables Start by itself, even with an edit open or no active dialog.
    // Starting live needs the idle state, no authentication in progress, no open edit and an
    // active dialog.
    widgets_.start_button->setEnabled((action_idle && selection_.active_dialog_id()) || paused);
    widgets_.pause_button->setEnabled(state == operation::IMPORT_RUNNING);
    widgets_.stop_button->setEnabled(stop_enabled(state));
    widgets_.start_button->setToolTip(context_.t(start_tool_tip(state)));
    widgets_.stop_button->setToolTip(context_.t(stop_tool_tip(state)));
}

}  // namespace tindrel::ui
