// The dialog list: filled from the store, most recently active first, and followed by the open
// dialog. While the program refills the list or puts its selection back, the selection slot
// ignores the changes it sees.
#include <algorithm>

#include <QListWidget>
#include <QPushButton>
#include <QScopeGuard>
#include <QVariant>

#include "core/logging.h"
#include "ui/main_window.h"

namespace tindrel::ui {

namespace {

constexpr int DIALOG_ID_ROLE = Qt::UserRole;

// Raises the loading flag until the returned guard goes.
auto loading_dialogs_scope(bool& flag) {
    flag = true;
    return qScopeGuard([&flag] { flag = false; });
}

std::optional<std::int64_t> dialog_id_of(const QListWidgetItem& item) {
    const QVariant data = item.data(DIALOG_ID_ROLE);
    if (!data.isValid()) return std::nullopt;
    return data.toLongLong();
}

}  // namespace

void MainWindow::connect_dialog_actions() {
    connect(widgets_.dialog_list, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem* current, QListWidgetItem* /*previous*/) {
                dialog_selection_changed(current);
            });
    connect(widgets_.new_dialog_button, &QPushButton::clicked, this, [this] { create_new_dialog(); });
    connect(widgets_.rename_dialog_button, &QPushButton::clicked, this, [this] { rename_selected_dialog(); });
    connect(widgets_.delete_dialog_button, &QPushButton::clicked, this, [this] { delete_selected_dialog(); });
}

void MainWindow::load_history() {
    const std::optional<std::int64_t> open = state_.shell.active_dialog_id;
    if (!open) {
        load_dialogs(std::nullopt, true);
        return;
    }
    run_store_action("failed to load the open dialog", [this] { load_dialog_history(); });
    load_dialogs(open, false);
}

bool MainWindow::load_dialogs(std::optional<std::int64_t> select_dialog_id, bool load_chat) {
    std::vector<core::DialogSummary> dialogs;
    if (!run_store_action("failed to read the dialog list", [&] { dialogs = repository_.list_dialogs(); })) {
        return false;
    }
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
        const auto loading = loading_dialogs_scope(state_.shell.loading_dialogs);
        QListWidget* list = widgets_.dialog_list;
        list->setUpdatesEnabled(false);
        list->clear();
        QListWidgetItem* current = nullptr;
        for (const core::DialogSummary& dialog : dialogs) {
            auto* item = new QListWidgetItem(dialog_label(dialog), list);
            item->setData(DIALOG_ID_ROLE, QVariant::fromValue<qlonglong>(dialog.id));
            if (selected == dialog.id) current = item;
        }
        list->setCurrentItem(current);
        list->setUpdatesEnabled(true);
        if (current != nullptr) list->scrollToItem(current);
    }

    // The chat follows the open dialog also when the caller kept it but the dialog has gone.
    const bool open_dialog_changed = selected != state_.shell.active_dialog_id;
    state_.shell.active_dialog_id = selected;
    if (load_chat || open_dialog_changed) {
        return run_store_action("failed to load the open dialog", [this] { load_dialog_history(); });
    }
    return true;
}

void MainWindow::dialog_selection_changed(QListWidgetItem* current) {
    if (state_.shell.loading_dialogs) return;
    // The window has no in-place editor yet, so no open edit has to be settled before a change.
    if (current == nullptr) {
        state_.shell.active_dialog_id.reset();
        run_store_action("failed to load the open dialog", [this] { load_dialog_history(); });
        return;
    }
    const std::optional<std::int64_t> dialog_id = dialog_id_of(*current);
    if (!dialog_id) return;
    if (state_.live.listening) {
        restore_active_dialog_selection();
        show_info("Остановите запись перед сменой диалога.");
        return;
    }
    if (dialog_id == state_.shell.active_dialog_id) return;
    state_.shell.active_dialog_id = dialog_id;
    run_store_action("failed to load the open dialog", [this] { load_dialog_history(); });
}

void MainWindow::restore_active_dialog_selection() {
    const auto loading = loading_dialogs_scope(state_.shell.loading_dialogs);
    QListWidget* list = widgets_.dialog_list;
    for (int row = 0; row < list->count(); ++row) {
        QListWidgetItem* item = list->item(row);
        if (state_.shell.active_dialog_id && dialog_id_of(*item) == state_.shell.active_dialog_id) {
            list->setCurrentItem(item);
            return;
        }
    }
    list->setCurrentItem(nullptr);
    list->clearSelection();
}

bool MainWindow::run_store_action(std::string_view what, const std::function<void()>& action) {
    try {
        action();
        return true;
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, std::string(what) + ": " + error.what());
        show_warning(error.what());
        return false;
    }
}

bool MainWindow::is_busy() const {
    // Every operation state but idle (a download is part of a model load, and a paused or
    // stopping import is an import), and a sign-in under way.
    return state_.model_load.model_loading || state_.summaries.summary_model_loading ||
           state_.summaries.summary_running || state_.live.live_stopping || state_.live.listening ||
           state_.media_import.importing_media || state_.cloud.auth_in_progress;
}

}  // namespace tindrel::ui
