// In-place editing of an utterance in its bubble and of a summary version on the summary tab.
// Saves are optimistic: each carries the revision the edit expects, and the store refuses it when
// the record changed meanwhile. Nothing the user typed is dropped without their choice: every
// action that would leave the editor asks first (save, discard or stay).
#include <QAbstractButton>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStyle>
#include <QVBoxLayout>

#include "core/logging.h"
#include "store/errors.h"
#include "ui/chat/bubble.h"
#include "ui/chat/chat_panel.h"
#include "ui/internal/editor_text.h"
#include "ui/internal/qt_text.h"
#include "ui/internal/wrapped_text.h"

namespace tindrel::ui {

using internal::exact_editor_text;
using internal::qt_text;

namespace {

// A conflict leaves the editor open with the typed text in it, which is why this message asks the
// user to copy it.
constexpr std::string_view UTTERANCE_CONFLICT =
    "Эта реплика уже была изменена. Скопируйте свои правки и откройте диалог заново.";
constexpr std::string_view UTTERANCE_SAVE_FAILED = "Не удалось сохранить реплику:\n";
constexpr std::string_view UTTERANCE_SAVED = "Реплика сохранена";
constexpr std::string_view SUMMARY_CONFLICT =
    "Эта версия саммери уже была изменена. Скопируйте свои правки, выйдите из редактора и откройте версию "
    "заново.";
constexpr std::string_view SUMMARY_SAVE_FAILED = "Не удалось сохранить саммери:\n";
constexpr std::string_view SUMMARY_SAVED = "Саммери сохранено";
constexpr std::string_view NO_SUMMARY_SELECTED = "Выберите сохранённую версию саммери.";
constexpr std::string_view PENDING_EDIT_QUESTION =
    "Есть несохранённые изменения. При переходе они будут потеряны.\n\n"
    "Сохраните их кнопкой с дискетой или сочетанием Ctrl+S.";
// The answers ask_pending_edit_action() returns and resolve_pending_edit() compares; the captions
// on the buttons are separate.
constexpr std::string_view SAVE_CHOICE = "save";
constexpr std::string_view DISCARD_CHOICE = "discard";
constexpr std::string_view CANCEL_CHOICE = "cancel";

// The record's kind of failure for the log, which names no text.
void log_save_failure(std::string_view kind, std::int64_t id, std::string_view failure) {
    core::log_quietly(spdlog::level::warn, "failed to save " + std::string(kind) + " edit id=" + std::to_string(id) +
                                               ": " + std::string(failure));
}

}  // namespace

// The shortcut goes through save_active_edit(), so one key serves whichever edit is open. A
// bubble's own buttons are not wired here: make_chat_row() passes them as callbacks when it builds
// the row.
void ChatPanel::connect_edit_controls() {
    connect(widgets_.save_edit_shortcut, &QShortcut::activated, this, [this] { save_active_edit(); });
    connect(widgets_.summary_edit_button, &QPushButton::clicked, this, [this] { begin_summary_edit(); });
    connect(widgets_.summary_save_button, &QPushButton::clicked, this, [this] { save_summary_edit(); });
    connect(widgets_.summary_cancel_edit_button, &QPushButton::clicked, this, [this] { cancel_summary_edit(); });
}

// Opens the editor in the utterance's bubble once any other open edit is settled. The request is
// ignored while an operation runs, when the utterance has no built row, or when it has no dialog:
// leave_active_edit() re-reads the record through the dialog's id, so the session must have one.
void ChatPanel::begin_utterance_edit(std::int64_t utterance_id) {
    if (!operation_.idle()) return;
    // A lookup to repeat rather than a pointer to keep: resolve_pending_edit() may run a popup's
    // event loop, during which rows can be deleted.
    const auto find_bubble = [this, utterance_id]() -> Bubble* {
        const auto found = bubbles_by_utterance_id_.find(utterance_id);
        return found != bubbles_by_utterance_id_.end() ? found->second : nullptr;
    };
    const std::optional<std::size_t> index = chat_.index_of(utterance_id);
    if (!index || find_bubble() == nullptr || !chat_.utterances[*index].dialog_id) return;
    if (edit_session_) {
        // A repeated request for the same utterance must not reach begin_edit(), which would
        // refill the editor and lose what was typed.
        if (edit_session_->kind == EDIT_KIND_UTTERANCE && edit_session_->entity_id == utterance_id) return;
        if (!resolve_pending_edit()) return;
    }
    // Leaving the other edit may have re-read its utterance: look again.
    const std::optional<std::size_t> now = chat_.index_of(utterance_id);
    Bubble* bubble = find_bubble();
    if (!now || bubble == nullptr) return;
    const core::Utterance& utterance = chat_.utterances[*now];
    // The session holds copies, so later changes to the transcript alter neither the revision the
    // save expects nor the text that edit_is_dirty() compares with.
    edit_session_ = EditSession{.kind = EDIT_KIND_UTTERANCE,
                                .entity_id = utterance.id,
                                .dialog_id = *utterance.dialog_id,
                                .revision = utterance.revision,
                                .original_text = utterance.text};
    bubble->begin_edit();
    reload_.refresh_transport_state();
}

// Returns true only when the store took the text. The edit stays open either way; closing it is
// left to leave_active_edit(). On failure the session and the editor keep their contents.
bool ChatPanel::save_utterance_edit() {
    Bubble* bubble = edited_bubble();
    if (bubble == nullptr) return false;
    EditSession& edit = *edit_session_;
    core::Utterance stored;
    try {
        stored = context_.repository.update_utterance_text(edit.entity_id, current_edit_text(), edit.revision);
    } catch (const store::RevisionConflictError&) {
        // The session keeps its old revision here, so another save from it does not override the
        // newer record.
        log_save_failure(EDIT_KIND_UTTERANCE, edit.entity_id, "revision conflict");
        context_.popups.show_warning(UTTERANCE_CONFLICT);
        return false;
    } catch (const std::exception& error) {
        log_save_failure(EDIT_KIND_UTTERANCE, edit.entity_id, "refused by the store");
        context_.popups.show_warning(std::string(UTTERANCE_SAVE_FAILED) + error.what());
        return false;
    }
    // The next save must expect the record as it is now. If the edit began at revision 3 and the
    // store answers with 4, sending 3 again would be refused as a conflict with the user's own
    // save.
    edit.revision = stored.revision;
    edit.original_text = stored.text;
    const std::int64_t dialog_id = edit.dialog_id;
    // The bubble, with its open editor, takes the text as stored, matching original_text, so the
    // edit is clean after a save.
    bubble->apply_utterance(stored);
    // Rows are rebuilt from the transcript when scrolled back into view, so it needs the saved
    // text as well as the bubble does.
    chat_.replace(stored);
    rebuild_chat_search(true, false);
    reload_.load_dialogs(dialog_id, false);
    context_.status_line.set_status(std::string(UTTERANCE_SAVED));
    reload_.refresh_transport_state();
    return true;
}

// Cancelling asks the same question as any other way out: an unchanged text closes at once, a
// changed one brings up the popup, and the user may still choose to stay.
void ChatPanel::cancel_utterance_edit() {
    if (edit_session_ && edit_session_->kind == EDIT_KIND_UTTERANCE) resolve_pending_edit();
}

// Turns the summary tab's shared text area into an editor for the selected version. A missing
// selection object counts as nothing selected.
void ChatPanel::begin_summary_edit() {
    if (!operation_.idle()) return;
    std::optional<core::DialogSummaryResult> summary;
    if (summary_selection_ != nullptr) summary = summary_selection_->selected_summary();
    if (!summary) {
        context_.popups.show_info(NO_SUMMARY_SELECTED);
        return;
    }
    if (edit_session_) {
        if (edit_session_->kind == EDIT_KIND_SUMMARY && edit_session_->entity_id == summary->id) return;
        if (!resolve_pending_edit()) return;
    }
    edit_session_ = EditSession{.kind = EDIT_KIND_SUMMARY,
                                .entity_id = summary->id,
                                .dialog_id = summary->dialog_id,
                                .revision = summary->revision,
                                .original_text = summary->summary_text};
    QPlainTextEdit* text = widgets_.summary_text;
    {
        // Filling the area is not typing, so its signals are held back; the inner scope ends the
        // block before the user can edit.
        const QSignalBlocker blocker(text);
        text->setPlainText(qt_text(summary->summary_text));
    }
    // From here to the buttons, everything is undone step by step in leave_active_edit(); a change
    // to one needs its counterpart in the other.
    text->setReadOnly(false);
    set_summary_editing_style(true);
    widgets_.summary_edit_button->hide();
    widgets_.summary_save_button->show();
    widgets_.summary_cancel_edit_button->show();
    text->setFocus();
    reload_.refresh_transport_state();
}

// Follows the same course as save_utterance_edit(): the expected revision goes with the text, a
// refusal changes nothing, and success moves the session on to the stored record without closing
// the edit.
bool ChatPanel::save_summary_edit() {
    if (!edit_session_ || edit_session_->kind != EDIT_KIND_SUMMARY) return false;
    EditSession& edit = *edit_session_;
    core::DialogSummaryResult stored;
    try {
        stored = context_.repository.update_dialog_summary_text(edit.entity_id, current_edit_text(), edit.revision);
    } catch (const store::RevisionConflictError&) {
        log_save_failure(EDIT_KIND_SUMMARY, edit.entity_id, "revision conflict");
        context_.popups.show_warning(SUMMARY_CONFLICT);
        return false;
    } catch (const std::exception& error) {
        log_save_failure(EDIT_KIND_SUMMARY, edit.entity_id, "refused by the store");
        context_.popups.show_warning(std::string(SUMMARY_SAVE_FAILED) + error.what());
        return false;
    }
    edit.revision = stored.revision;
    edit.original_text = stored.summary_text;
    // If the store returned a text different from the typed one, leaving the old text in the area
    // would make the edit look dirty right after its save.
    internal::replace_editor_text(*widgets_.summary_text, qt_text(stored.summary_text));
    context_.status_line.set_status(std::string(SUMMARY_SAVED));
    reload_.refresh_transport_state();
    return true;
}

void ChatPanel::cancel_summary_edit() {
    if (edit_session_ && edit_session_->kind == EDIT_KIND_SUMMARY) resolve_pending_edit();
}

// False means that nothing was saved, including when no edit is open; resolve_pending_edit()
// relies on this to keep the editor open.
bool ChatPanel::save_active_edit() {
    if (!edit_session_) return false;
    if (edit_session_->kind == EDIT_KIND_SUMMARY) return save_summary_edit();
    return save_utterance_edit();
}

// Reads the live editor, also when its row is scrolled out of the window, since edited_bubble()
// looks at the pinned bubble first. With no bubble to read, the original text is returned, so the
// edit counts as unchanged.
std::string ChatPanel::current_edit_text() const {
    if (!edit_session_) return {};
    if (edit_session_->kind == EDIT_KIND_SUMMARY) return exact_editor_text(*widgets_.summary_text);
    Bubble* bubble = edited_bubble();
    return bubble != nullptr ? exact_editor_text(*bubble->text_edit()) : edit_session_->original_text;
}

// Compares contents instead of keeping a flag: typing "abcd" over "abc" and then deleting the "d"
// makes the edit clean again.
bool ChatPanel::edit_is_dirty() const {
    return edit_session_ && current_edit_text() != edit_session_->original_text;
}

// The gate for every action that would leave the editor: true lets the caller go on, false means
// the user stays. A clean edit is closed without a question.
bool ChatPanel::resolve_pending_edit() {
    if (!edit_session_) return true;
    if (!edit_is_dirty()) {
        leave_active_edit(false);
        return true;
    }
    const std::string action = ask_pending_edit_action();
    // The popup ran a nested event loop: the edit may have been left meanwhile.
    if (!edit_session_) return action != CANCEL_CHOICE;
    if (action == SAVE_CHOICE) {
        // After a failed save the editor must survive with its text, so the caller is stopped as
        // if the user had cancelled.
        if (!save_active_edit()) return false;
        // Saving alone keeps the session open, so it has to be left explicitly.
        leave_active_edit(false);
        return true;
    }
    if (action == DISCARD_CHOICE) {
        leave_active_edit(true);
        return true;
    }
    return false;
}

std::string ChatPanel::ask_pending_edit_action() {
    const std::unique_ptr<QDialog> dialog = context_.popups.make_popup_dialog();
    QVBoxLayout* layout = context_.popups.make_popup_layout(*dialog);
    layout->addWidget(context_.popups.make_popup_label(PENDING_EDIT_QUESTION), 1);
    auto* box = new QDialogButtonBox(dialog.get());
    QPushButton* save = box->addButton(qt_text("Сохранить"), QDialogButtonBox::AcceptRole);
    QPushButton* discard = box->addButton(qt_text("Не сохранять"), QDialogButtonBox::DestructiveRole);
    box->addButton(qt_text("Отмена"), QDialogButtonBox::RejectRole);
    layout->addWidget(box);
    // Closing the popup any other way than by a button is "cancel" too.
    std::string_view choice = CANCEL_CHOICE;
    // The lambda may capture locals by reference because exec_popup() returns before they go out
    // of scope. The button is recognised by its pointer, and the answer travels in `choice`: save
    // and discard both finish the dialog as Accepted, so its result code could not tell them
    // apart.
    connect(box, &QDialogButtonBox::clicked, dialog.get(), [&, raw = dialog.get()](QAbstractButton* button) {
        choice = button == save ? SAVE_CHOICE : button == discard ? DISCARD_CHOICE : CANCEL_CHOICE;
        raw->done(choice == CANCEL_CHOICE ? QDialog::Rejected : QDialog::Accepted);
    });
    context_.popups.exec_popup(*dialog);
    return std::string(choice);
}

void ChatPanel::set_summary_editing_style(bool editing) {
    QPlainTextEdit* text = widgets_.summary_text;
    text->setProperty("editing", editing);
    // A style sheet rule that depends on a property is not evaluated again when the property
    // changes; unpolishing and polishing the widget applies it anew.
    text->style()->unpolish(text);
    text->style()->polish(text);
}

// Closes the edit and shows the record as the store has it now, falling back on what is at hand if
// it cannot be read. `restore_original` is true only for a discard.
void ChatPanel::leave_active_edit(bool restore_original) {
    if (!edit_session_) return;
    // A copy, because the session is reset below while its kind is still needed for the search
    // rebuild.
    const EditSession edit = *edit_session_;
    if (edit.kind == EDIT_KIND_SUMMARY) {
        // The text to show if the read fails or no longer lists this version.
        std::string text = edit.original_text;
        try {
            for (const core::DialogSummaryResult& summary : context_.repository.list_dialog_summaries(edit.dialog_id)) {
                if (summary.id == edit.entity_id) text = summary.summary_text;
            }
        } catch (const std::exception&) {
            core::log_quietly(spdlog::level::warn,
                              "failed to refresh summary after edit summary_id=" + std::to_string(edit.entity_id));
        }
        QPlainTextEdit* area = widgets_.summary_text;
        // If another version has been selected meanwhile, the area belongs to that one and must
        // not receive this text. The controls below are reset in both cases.
        if (summary_selection_ != nullptr && summary_selection_->selected_summary_id() == edit.entity_id) {
            const QSignalBlocker blocker(area);
            area->setPlainText(qt_text(text));
        }
        area->setReadOnly(true);
        set_summary_editing_style(false);
        widgets_.summary_save_button->hide();
        widgets_.summary_cancel_edit_button->hide();
        widgets_.summary_edit_button->show();
    } else if (Bubble* bubble = edited_bubble()) {
        // Stays empty when the read fails or the utterance is gone; the bubble then keeps the text
        // it has.
        std::optional<core::Utterance> stored;
        try {
            for (core::Utterance& utterance : context_.repository.list_utterances(edit.dialog_id)) {
                if (utterance.id == edit.entity_id) stored = std::move(utterance);
            }
        } catch (const std::exception&) {
            core::log_quietly(spdlog::level::warn,
                              "failed to refresh utterance after edit utterance_id=" + std::to_string(edit.entity_id));
        }
        if (stored) {
            bubble->apply_utterance(*stored);
            chat_.replace(*stored);
        } else if (restore_original) {
            // Without a fresh record, a discarded text would remain in the editor. After a clean
            // or saved edit this is not needed, as the editor already matches the original.
            const QSignalBlocker blocker(bubble->text_edit());
            bubble->text_edit()->setPlainText(qt_text(edit.original_text));
        }
        bubble->end_edit();
    }
    // Not earlier: edited_bubble() finds the bubble through the session.
    edit_session_.reset();
    if (pinned_row_ != nullptr) {
        // The edited row was out of view: it goes like any other row out of view.
        pinned_row_->deleteLater();
        // deleteLater() only schedules the deletion, so both pointers are cleared at once to keep
        // edited_bubble() and the destructor away from a dying row.
        pinned_row_ = nullptr;
        pinned_bubble_ = nullptr;
    }
    // The re-read may have changed the transcript's text, which would leave matches found in the
    // old text out of place.
    if (edit.kind == EDIT_KIND_UTTERANCE) rebuild_chat_search(true, false);
    reload_.refresh_transport_state();
}

}  // namespace tindrel::ui
