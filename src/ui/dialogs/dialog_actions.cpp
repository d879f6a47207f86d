// The buttons under the dialog list: a new dialog, renaming and deleting the open one. The store
// checks the titles (it trims them and refuses an empty one); its refusals and failures are shown
// with its own message and leave the list as it was. Popups run nested event loops, so what they
// guard is checked again once they close.
#include <string>

#include "core/local_time.h"
#include "ui/main_window.h"

namespace tindrel::ui {

namespace {

constexpr std::string_view TITLE_PROMPT = "Название диалога:";
constexpr std::string_view NEW_TITLE_PREFIX = "Созвон ";
constexpr const char* NEW_TITLE_TIME_FORMAT = "%d.%m %H:%M";
constexpr std::string_view NO_DIALOG = "Выберите диалог.";
constexpr std::string_view BUSY_BEFORE_CREATE = "Остановите текущую операцию перед созданием диалога.";
constexpr std::string_view BUSY_BEFORE_RENAME = "Остановите текущую операцию перед переименованием диалога.";
constexpr std::string_view BUSY_BEFORE_DELETE = "Остановите текущую операцию перед удалением диалога.";
constexpr std::string_view DELETE_QUESTION_START = "Удалить диалог «";
constexpr std::string_view DELETE_QUESTION_END =
    "» навсегда?\nТекст, timestamps и voiceprints этого диалога будут удалены.";

}  // namespace

bool MainWindow::refuse_dialog_action_while_busy(std::string_view refusal) {
    if (!is_busy()) return false;
    show_info(refusal);
    return true;
}

std::optional<std::string> MainWindow::stored_dialog_title(std::int64_t dialog_id) {
    std::optional<std::string> title;
    run_store_action("failed to read the dialog list", [&] {
        title.emplace();
        for (const core::DialogSummary& dialog : repository_.list_dialogs()) {
            if (dialog.id == dialog_id) *title = dialog.title;
        }
    });
    return title;
}

void MainWindow::create_new_dialog() {
    if (refuse_dialog_action_while_busy(BUSY_BEFORE_CREATE)) return;
    const std::string suggested =
        translator_.text(NEW_TITLE_PREFIX) + core::local_time_now_text(NEW_TITLE_TIME_FORMAT);
    const PopupAnswer answer = get_text(TITLE_PROMPT, suggested);
    if (!answer.accepted || refuse_dialog_action_while_busy(BUSY_BEFORE_CREATE)) return;
    std::int64_t created_id = 0;
    if (!run_store_action("failed to create a dialog",
                          [&] { created_id = repository_.create_dialog(answer.text).id; })) {
        return;
    }
    load_dialogs(created_id, true);
}

std::optional<std::pair<std::int64_t, std::string>> MainWindow::open_dialog_for_action(std::string_view busy_refusal) {
    if (refuse_dialog_action_while_busy(busy_refusal)) return std::nullopt;
    if (!state_.shell.active_dialog_id) {
        show_info(NO_DIALOG);
        return std::nullopt;
    }
    const std::int64_t dialog_id = *state_.shell.active_dialog_id;
    std::optional<std::string> title = stored_dialog_title(dialog_id);
    if (!title) return std::nullopt;
    return std::pair{dialog_id, std::move(*title)};
}

void MainWindow::rename_selected_dialog() {
    const auto open = open_dialog_for_action(BUSY_BEFORE_RENAME);
    if (!open) return;
    const std::int64_t dialog_id = open->first;
    const std::string& title = open->second;
    const PopupAnswer answer = get_text(TITLE_PROMPT, title);
    if (!answer.accepted || refuse_dialog_action_while_busy(BUSY_BEFORE_RENAME)) return;
    if (!run_store_action("failed to rename a dialog",
                          [&] { repository_.rename_dialog(dialog_id, answer.text); })) {
        return;
    }
    // The labels change; the open dialog and its chat stay.
    load_dialogs(state_.shell.active_dialog_id, false);
}

void MainWindow::delete_selected_dialog() {
    const auto open = open_dialog_for_action(BUSY_BEFORE_DELETE);
    if (!open) return;
    const std::int64_t dialog_id = open->first;
    const std::string& title = open->second;
    const std::string question = std::string(DELETE_QUESTION_START) + title + std::string(DELETE_QUESTION_END);
    if (!confirm(question) || refuse_dialog_action_while_busy(BUSY_BEFORE_DELETE)) return;
    if (!run_store_action("failed to delete a dialog", [&] { repository_.delete_dialog(dialog_id); })) return;
    if (state_.shell.active_dialog_id == dialog_id) state_.shell.active_dialog_id.reset();
    // The first remaining dialog opens.
    load_dialogs(std::nullopt, true);
}

}  // namespace tindrel::ui
