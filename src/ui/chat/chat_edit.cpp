// In-place editing of an utterance in its bubble and of a summary version on the summary tab.
#include "ui/chat/bubble.h"
#include "ui/chat/chat_panel.h"

namespace tindrel::ui {

void ChatPanel::connect_edit_controls() {}

void ChatPanel::begin_utterance_edit(std::int64_t /*utterance_id*/) {}

bool ChatPanel::save_utterance_edit() {
    return false;
}

void ChatPanel::cancel_utterance_edit() {}

void ChatPanel::begin_summary_edit() {}

bool ChatPanel::save_summary_edit() {
    return false;
}

void ChatPanel::cancel_summary_edit() {}

bool ChatPanel::save_active_edit() {
    return false;
}

bool ChatPanel::edit_is_dirty() const {
    return false;
}

std::string ChatPanel::current_edit_text() const {
    return {};
}

void ChatPanel::leave_active_edit(bool /*restore_original*/) {}

bool ChatPanel::resolve_pending_edit() {
    return true;
}

std::string ChatPanel::ask_pending_edit_action() {
    return "cancel";
}

void ChatPanel::set_summary_editing_style(bool /*editing*/) {}

}  // namespace tindrel::ui
