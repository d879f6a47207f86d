// The dialog list: filled from the store, most recently active first, and followed by the open
// dialog. While the program refills the list or puts its selection back, the selection slot
// ignores the changes it sees.
#include <algorithm>

#include <QListWidget>
#include <QPushButton>
#include <QScopeGuard>
#include <QVariant>

#include "core/logging.h"
#include "ui/dialogs/dialog_list_panel.h"

namespace tindrel::ui {

namespace {

constexpr int DIALOG_ID_ROLE = Qt::UserRole;

// Raises the loading flag until the returned guard goes.
auto loading_dialogs_scope(bool& flag) {
    // The guard keeps a reference to the flag and lowers it on every way out of the scope, early
    // returns included. The caller must hold it in a named variable: a discarded one would lower
    // the flag at once.
    flag = true;
    return qScopeGuard([&flag] { flag = false; });
}

std::optional<std::int64_t> dialog_id_of(const QListWidgetItem& item) {
    const QVariant data = item.data(DIALOG_ID_ROLE);
    // Without this test an item that carries no id would convert to 0 and pass for a dialog.
    if (!data.isValid()) return std::nullopt;
    return data.toLongLong();
}

}  // namespace

DialogListPanel::DialogListPanel(WindowContext& context, const OperationState& operation,
                                 const WindowWidgets& widgets, EditGuard& edit_guard, WindowReload& reload,
                                 QObject* parent)
    : QObject(parent),
      context_(context),
      operation_(operation),
      widgets_(widgets),
      edit_guard_(edit_guard),
      reload_(reload) {
    connect(widgets_.dialog_list, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem* current, QListWidgetItem* /*previous*/) {
                dialog_selection_changed(current);
            });
    connect(widgets_.new_dialog_button, &QPushButton::clicked, this, [this] { create_new_dialog(); });
    connect(widgets_.rename_dialog_button, &QPushButton::clicked, this, [this] { rename_selected_dialog(); });
    connect(widgets_.delete_dialog_button, &QPushButton::clicked, this, [this] { delete_selected_dialog(); });
}

void DialogListPanel::load_open_dialog_history() {
    context_.run_store_action("failed to load the open dialog", [this] { reload_.load_dialog_history(); });
}

bool DialogListPanel::load_dialogs(std::optional<std::int64_t> select_dialog_id, bool load_chat) {
    std::vector<core::DialogSummary> dialogs;
    if (!context_.run_store_action("failed to read the dialog list", [&] { dialogs = context_.repository.list_dialogs(); })) {
        return false;
    }
    // With dialogs 5, 3, 8 in store order, a request for 8 selects 8; a request for 4, or none,
    // selects 5. An empty store leaves this empty, and no dialog is open afterwards.
    std::optional<std::int64_t> selected;
    const bool requested_is_listed = select_dialog_id && std::ranges::any_of(dialogs, [&](const auto& d) {
                                         return d.id == *select_dialog_id;
                                     });
    if (requested_is_listed) {
        selected = select_dialog_id;
    } else if (!dialogs.empty()) {
        selected = dialogs.front().id;
    }

    {
        // clear() and setCurrentItem() below emit currentItemChanged; unflagged, the slot would
        // take them for the user's choice and change the open dialog midway. The block ends the
        // flag before the chat is loaded.
        const auto loading = loading_dialogs_scope(loading_dialogs_);
        QListWidget* list = widgets_.dialog_list;
        list->setUpdatesEnabled(false);
        list->clear();
        QListWidgetItem* current = nullptr;
        for (const core::DialogSummary& dialog : dialogs) {
            // Passing the list as parent appends the item and hands over its ownership; the next
            // clear() deletes it.
            auto* item = new QListWidgetItem(dialog_label(dialog), list);
            item->setData(DIALOG_ID_ROLE, QVariant::fromValue<qlonglong>(dialog.id));
            if (selected == dialog.id) current = item;
        }
        list->setCurrentItem(current);
        list->setUpdatesEnabled(true);
        if (current != nullptr) list->scrollToItem(current);
    }

    // The chat follows the open dialog also when the caller kept it but the dialog has gone.
    const bool open_dialog_changed = selected != active_dialog_id_;
    // Assigned after the comparison above, which needs the old id, and before the reload, so that
    // active_dialog_id() already answers with the new one.
    active_dialog_id_ = selected;
    if (load_chat || open_dialog_changed) {
        // False here means that only the chat failed: the list is already refilled and the new
        // dialog stays the open one.
        return context_.run_store_action("failed to load the open dialog", [this] { reload_.load_dialog_history(); });
    }
    reload_.refresh_transport_state();
    return true;
}

void DialogListPanel::dialog_selection_changed(QListWidgetItem* current) {
    if (loading_dialogs_) return;
    if (current == nullptr) {
        // An edit that is not resolved keeps its dialog open, so the selection goes back before
        // the open id has changed.
        if (edit_guard_.edit_open() && !edit_guard_.resolve_pending_edit()) {
            restore_active_dialog_selection();
            return;
        }
        active_dialog_id_.reset();
        load_open_dialog_history();
        return;
    }
    const std::optional<std::int64_t> dialog_id = dialog_id_of(*current);
    if (!dialog_id) return;
    if (operation_.listening()) {
        // The selection is put back first, so the list already shows the open dialog while the
        // popup runs its event loop.
        restore_active_dialog_selection();
        context_.popups.show_info("Остановите запись перед сменой диалога.");
        return;
    }
    // Choosing the dialog that is already open neither disturbs an open edit nor reloads the chat.
    if (dialog_id == active_dialog_id_) return;
    if (edit_guard_.edit_open() && !edit_guard_.resolve_pending_edit()) {
        restore_active_dialog_selection();
        return;
    }
    active_dialog_id_ = dialog_id;
    load_open_dialog_history();
}

void DialogListPanel::restore_active_dialog_selection() {
    // Without the flag, setCurrentItem() would re-enter dialog_selection_changed(), which itself
    // calls this method.
    const auto loading = loading_dialogs_scope(loading_dialogs_);
    QListWidget* list = widgets_.dialog_list;
    for (int row = 0; row < list->count(); ++row) {
        QListWidgetItem* item = list->item(row);
        // The first test matters when no dialog is open: two empty optionals compare equal, so an
        // item without an id would otherwise match.
        if (active_dialog_id_ && dialog_id_of(*item) == active_dialog_id_) {
            list->setCurrentItem(item);
            return;
        }
    }
    // Qt tracks the current item and the selection separately, so both are cleared.
    list->setCurrentItem(nullptr);
    list->clearSelection();
}

}  // namespace tindrel::ui
