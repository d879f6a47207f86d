// Stand-in for the chat view's history loading until the chat view arrives: the open dialog's
// utterances in conversation order, kept in the window's transcript, without bubbles.
#include <algorithm>
#include <utility>

#include "ui/main_window.h"

namespace tindrel::ui {

void MainWindow::clear_chat() {
    state_.chat.utterances.clear();
}

void MainWindow::load_dialog_history() {
    // The chat is never rebuilt under an open in-place editor.
    if (state_.shell.edit_session) return;
    clear_chat();
    if (!state_.shell.active_dialog_id) return;
    std::vector<core::Utterance> utterances = repository_.list_utterances(*state_.shell.active_dialog_id);
    std::ranges::stable_sort(utterances, [](const core::Utterance& a, const core::Utterance& b) {
        return std::pair(a.started_at, a.id) < std::pair(b.started_at, b.id);
    });
    state_.chat.utterances = std::move(utterances);
}

}  // namespace tindrel::ui
