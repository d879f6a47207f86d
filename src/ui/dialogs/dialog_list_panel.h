#pragma once

// The dialog list: filled from the store, most recently active first; it decides which dialog is
// open, and holds the buttons "Новый", "Переименовать" and "Удалить" under it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <QObject>
#include <QString>

#include "core/records.h"
#include "ui/context/dialog_selection.h"
#include "ui/context/edit_guard.h"
#include "ui/context/operation_state.h"
#include "ui/context/window_context.h"
#include "ui/context/window_reload.h"
#include "ui/window_widgets.h"

class QListWidgetItem;

namespace tindrel::ui {

class DialogListPanel : public QObject, public DialogSelection {
    Q_OBJECT

public:
    DialogListPanel(WindowContext& context, const OperationState& operation, const WindowWidgets& widgets,
                    EditGuard& edit_guard, WindowReload& reload, QObject* parent = nullptr);

    std::optional<std::int64_t> active_dialog_id() const override { return active_dialog_id_; }
    bool loading_dialogs() const { return loading_dialogs_; }
    // Makes `dialog_id` the open dialog without touching the list (the list's selection follows at
    // its next refill). For the window benchmark and the tests.
    void set_active_dialog_id(std::optional<std::int64_t> dialog_id) { active_dialog_id_ = dialog_id; }

    // Fills the list from the store and opens `select_dialog_id` when it is listed, else the first
    // dialog; false (after a warning) when the store could not be read.
    bool load_dialogs(std::optional<std::int64_t> select_dialog_id = std::nullopt, bool load_chat = true);
    // Puts the list's selection back on the open dialog (none when it is not listed).
    void restore_active_dialog_selection();
    void dialog_selection_changed(QListWidgetItem* current);
    // The slots of "Новый", "Переименовать" and "Удалить".
    void create_new_dialog();
    void rename_selected_dialog();
    void delete_selected_dialog();
    // The two lines of a dialog's row: its title, then its utterance count and latest time.
    QString dialog_label(const core::DialogSummary& dialog) const;

private:
    // Loads the open dialog's chat; a store error is shown.
    void load_open_dialog_history();
    // When busy: shows `refusal` and answers true.
    bool refuse_dialog_action_while_busy(std::string_view refusal);
    // The stored title; none after a store error was shown, or when the dialog is no longer stored
    // (another program deleted it: then the list and the chat were reloaded, with a message).
    std::optional<std::string> stored_dialog_title(std::int64_t dialog_id);
    // Tells the user that the open dialog has gone and reloads the list and the chat.
    void reload_after_dialog_gone();
    // run_store_action for an action on one dialog: when it fails because the dialog is no longer
    // stored, the list and chat are reloaded with a message instead of the store's error.
    bool run_dialog_action(std::string_view what, std::int64_t dialog_id, const std::function<void()>& action);
    // The open dialog and its stored title for rename or delete; none after telling the user why
    // not (an open edit kept, busy, no dialog open, a store error).
    std::optional<std::pair<std::int64_t, std::string>> open_dialog_for_action(std::string_view busy_refusal);

    WindowContext& context_;
    const OperationState& operation_;
    const WindowWidgets& widgets_;
    EditGuard& edit_guard_;
    WindowReload& reload_;
    std::optional<std::int64_t> active_dialog_id_;
    bool loading_dialogs_ = false;
};

}  // namespace tindrel::ui
