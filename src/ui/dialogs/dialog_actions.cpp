// The buttons under the dialog list: a new dialog, renaming and deleting the open one. The store
// checks the titles (it trims them and refuses an empty one); its refusals and failures are shown
// with its own message and leave the list as it was, except when the dialog is no longer stored
// (another program deleted it): then the list and the chat are reloaded, with a message. Popups run
// nested event loops, so what they guard is checked again once they close.
#include <algorithm>
#include <string>

#include "core/local_time.h"
#include "core/logging.h"
#include "ui/dialogs/dialog_list_panel.h"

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
constexpr std::string_view DIALOG_GONE = "Этот диалог уже удалён; список диалогов обновлён.";

}  // namespace

bool DialogListPanel::refuse_dialog_action_while_busy(std::string_view refusal) {
    if (!operation_.is_busy()) return false;
    context_.popups.show_info(refusal);
    return true;
}

std::optional<std::string> DialogListPanel::stored_dialog_title(std::int64_t dialog_id) {
    std::optional<core::DialogSummary> stored;
    bool listed = false;
    context_.run_store_action("failed to read the dialog list", [&] {
        listed = true;
        stored = context_.repository.find_dialog(dialog_id);
    });
    if (!listed) return std::nullopt;
    if (!stored) {
        reload_after_dialog_gone();
        return std::nullopt;
    }
    return std::move(stored->title);
}

void DialogListPanel::reload_after_dialog_gone() {
    core::log_quietly(spdlog::level::info,
                      "the open dialog is no longer stored; the dialog list is reloaded");
    context_.popups.show_info(DIALOG_GONE);
    // The first remaining dialog opens, with its chat.
    load_dialogs(std::nullopt, true);
}

bool DialogListPanel::run_dialog_action(std::string_view what, std::int64_t dialog_id,
                                   const std::function<void()>& action) {
    try {
        action();
        return true;
    } catch (const std::exception& error) {
        // Another program may have deleted the dialog while a popup was open.
        bool stored = true;
        try {
            const auto dialogs = context_.repository.list_dialogs();
            stored =
                std::ranges::any_of(dialogs, [&](const core::DialogSummary& d) { return d.id == dialog_id; });
        } catch (const std::exception&) {
            // The store's own error is the one to show.
        }
        if (!stored) {
            reload_after_dialog_gone();
            return false;
        }
        core::log_quietly(spdlog::level::err, std::string(what) + ": " + error.what());
        context_.popups.show_warning(error.what());
        return false;
    }
}

void DialogListPanel::create_new_dialog() {
    if (edit_guard_.edit_open() && !edit_guard_.resolve_pending_edit()) return;
    if (refuse_dialog_action_while_busy(BUSY_BEFORE_CREATE)) return;
    const std::string suggested =
        context_.translator.text(NEW_TITLE_PREFIX) + core::local_time_now_text(NEW_TITLE_TIME_FORMAT);
    const PopupAnswer answer = context_.popups.get_text(TITLE_PROMPT, suggested);
    if (!answer.accepted || refuse_dialog_action_while_busy(BUSY_BEFORE_CREATE)) return;
    std::int64_t created_id = 0;
    if (!context_.run_store_action("failed to create a dialog",
                          [&] { created_id = context_.repository.create_dialog(answer.text).id; })) {
        return;
    }
    load_dialogs(created_id, true);
}

std::optional<std::pair<std::int64_t, std::string>> DialogListPanel::open_dialog_for_action(std::string_view busy_refusal) {
    if (edit_guard_.edit_open() && !edit_guard_.resolve_pending_edit()) return std::nullopt;
    if (refuse_dialog_action_while_busy(busy_refusal)) return std::nullopt;
    if (!active_dialog_id_) {
        context_.popups.show_info(NO_DIALOG);
        return std::nullopt;
    }
    const std::int64_t dialog_id = *active_dialog_id_;
    std::optional<std::string> title = stored_dialog_title(dialog_id);
    if (!title) return std::nullopt;
    return std::pair{dialog_id, std::move(*title)};
}

void DialogListPanel::rename_selected_dialog() {
    const auto open = open_dialog_for_action(BUSY_BEFORE_RENAME);
    if (!open) return;
    const std::int64_t dialog_id = open->first;
    const std::string& title = open->second;
    const PopupAnswer answer = context_.popups.get_text(TITLE_PROMPT, title);
    if (!answer.accepted || refuse_dialog_action_while_busy(BUSY_BEFORE_RENAME)) return;
    if (!run_dialog_action("failed to rename a dialog", dialog_id,
                           [&] { context_.repository.rename_dialog(dialog_id, answer.text); })) {
        return;
    }
    // The labels change; the open dialog and its chat stay.
    load_dialogs(active_dialog_id_, false);
}

void DialogListPanel::delete_selected_dialog() {
    const auto open = open_dialog_for_action(BUSY_BEFORE_DELETE);
    if (!open) return;
    const std::int64_t dialog_id = open->first;
    const std::string& title = open->second;
    const std::string question = std::string(DELETE_QUESTION_START) + title + std::string(DELETE_QUESTION_END);
    if (!context_.popups.confirm(question) || refuse_dialog_action_while_busy(BUSY_BEFORE_DELETE)) return;
    if (!run_dialog_action("failed to delete a dialog", dialog_id,
                           [&] { context_.repository.delete_dialog(dialog_id); })) {
        return;
    }
    if (active_dialog_id_ == dialog_id) active_dialog_id_.reset();
    // The first remaining dialog opens; the speakers of the dialog lose its counts.
    load_dialogs(std::nullopt, true);
    reload_.load_speakers();
}

}  // namespace tindrel::ui
