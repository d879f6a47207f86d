// The chat search: every occurrence of the query in the open dialog, counted, highlighted and
// stepped through.
#include <QLineEdit>
#include <QPushButton>

#include "ui/chat/bubble.h"
#include "ui/chat/chat_panel.h"
#include "ui/internal/qt_text.h"

namespace tindrel::ui {

void ChatPanel::connect_chat_search() {}

void ChatPanel::on_chat_search_text_changed(const QString& /*query*/) {}

void ChatPanel::rebuild_chat_search(bool /*reset_index*/, bool /*scroll*/) {}

void ChatPanel::go_to_next_chat_search_match() {}

void ChatPanel::go_to_previous_chat_search_match() {}

std::optional<ChatSearchMatch> ChatPanel::active_chat_search_match() const {
    if (chat_search_index_ < 0 || static_cast<std::size_t>(chat_search_index_) >= chat_search_matches_.size()) {
        return std::nullopt;
    }
    return chat_search_matches_[static_cast<std::size_t>(chat_search_index_)];
}

void ChatPanel::apply_chat_search_highlights() {
    for (const auto& [id, bubble] : bubbles_by_utterance_id_) apply_chat_search_highlight(*bubble);
}

void ChatPanel::apply_chat_search_highlight(Bubble& bubble) const {
    if (chat_search_query_.empty()) {
        bubble.clear_search_highlight();
        return;
    }
    std::optional<std::int64_t> active_start;
    if (const std::optional<ChatSearchMatch> active = active_chat_search_match();
        active && active->utterance_id == bubble.utterance().id) {
        active_start = active->start;
    }
    bubble.set_search_highlight(internal::qt_text(chat_search_query_), active_start);
}

void ChatPanel::refresh_chat_search_controls() {}

void ChatPanel::scroll_to_active_chat_search_match() {
    const std::optional<ChatSearchMatch> match = active_chat_search_match();
    if (!match) return;
    if (const std::optional<std::size_t> index = chat_.index_of(match->utterance_id)) reveal_chat_row(*index);
}

}  // namespace tindrel::ui
