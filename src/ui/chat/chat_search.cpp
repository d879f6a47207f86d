// The chat search: every occurrence of the query in the open dialog, counted, highlighted and
// stepped through with wrap-around. The matches are taken from the same search the bubbles mark
// with (offsets in code points of the original text), so the counter, the active match and the
// marks always agree. The active match is kept by (utterance, start, end): a result appended
// before it leaves it active, while a saved or left edit starts again from the first.
#include <algorithm>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

#include "ui/chat/bubble.h"
#include "ui/chat/chat_panel.h"
#include "ui/chat/search_highlight.h"
#include "ui/internal/qt_text.h"

namespace tindrel::ui {

using internal::qt_text;

namespace {

constexpr const char* SEARCH_STATE_PROPERTY = "searchState";
constexpr const char* SEARCH_MISS = "miss";

}  // namespace

void ChatPanel::connect_chat_search() {
    connect(widgets_.chat_search_input, &QLineEdit::textChanged, this,
            [this](const QString& query) { on_chat_search_text_changed(query); });
    connect(widgets_.chat_search_input, &QLineEdit::returnPressed, this, [this] { go_to_next_chat_search_match(); });
    connect(widgets_.chat_search_next_button, &QPushButton::clicked, this,
            [this] { go_to_next_chat_search_match(); });
    connect(widgets_.chat_search_previous_button, &QPushButton::clicked, this,
            [this] { go_to_previous_chat_search_match(); });
    refresh_chat_search_controls();
}

void ChatPanel::on_chat_search_text_changed(const QString& query) {
    // As typed: blanks are part of the query.
    chat_search_query_ = internal::std_text(query);
    rebuild_chat_search(true, true);
}

void ChatPanel::rebuild_chat_search(bool reset_index, bool scroll) {
    const std::optional<ChatSearchMatch> remembered = reset_index ? std::nullopt : active_chat_search_match();
    chat_search_matches_.clear();
    if (!chat_search_query_.empty()) {
        const QString query = qt_text(chat_search_query_);
        const QString lowered_query = query.toLower();
        lowered_texts_.keep_for(chat_.utterances.size());
        for (const core::Utterance& utterance : chat_.utterances) {
            // An empty utterance shows a placeholder, which is no text of it.
            if (utterance.text.empty()) continue;
            for (const TextRange& range : lowered_texts_.find(utterance.id, utterance.text, lowered_query)) {
                chat_search_matches_.push_back({utterance.id, range.start, range.end});
            }
        }
    }
    chat_search_index_ = -1;
    if (!chat_search_matches_.empty()) {
        chat_search_index_ = 0;
        if (remembered) {
            const auto kept = std::ranges::find(chat_search_matches_, *remembered);
            if (kept != chat_search_matches_.end()) {
                chat_search_index_ = static_cast<int>(kept - chat_search_matches_.begin());
            }
        }
    }
    apply_chat_search_highlights();
    refresh_chat_search_controls();
    if (scroll && !chat_search_matches_.empty()) scroll_to_active_chat_search_match();
}

void ChatPanel::step_chat_search(int step) {
    if (chat_search_matches_.empty()) return;
    const std::optional<ChatSearchMatch> previous = active_chat_search_match();
    const int count = static_cast<int>(chat_search_matches_.size());
    chat_search_index_ = ((chat_search_index_ + step) % count + count) % count;
    // Only the bubbles whose orange occurrence changes are marked again.
    const std::optional<ChatSearchMatch> active = active_chat_search_match();
    for (const std::optional<ChatSearchMatch>& match : {previous, active}) {
        if (!match) continue;
        const auto bubble = bubbles_by_utterance_id_.find(match->utterance_id);
        if (bubble != bubbles_by_utterance_id_.end()) apply_chat_search_highlight(*bubble->second);
    }
    refresh_chat_search_controls();
    scroll_to_active_chat_search_match();
}

void ChatPanel::go_to_next_chat_search_match() {
    step_chat_search(1);
}

void ChatPanel::go_to_previous_chat_search_match() {
    step_chat_search(-1);
}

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
    bubble.set_search_highlight(qt_text(chat_search_query_), active_start);
}

void ChatPanel::refresh_chat_search_controls() {
    const std::size_t count = chat_search_matches_.size();
    const int position = chat_search_index_ >= 0 ? chat_search_index_ + 1 : 0;
    widgets_.chat_search_count_label->setText(QStringLiteral("%1/%2").arg(position).arg(count));
    widgets_.chat_search_previous_button->setEnabled(count > 0);
    widgets_.chat_search_next_button->setEnabled(count > 0);
    QLineEdit* input = widgets_.chat_search_input;
    const QString state = !chat_search_query_.empty() && count == 0 ? QString::fromLatin1(SEARCH_MISS) : QString();
    if (input->property(SEARCH_STATE_PROPERTY).toString() != state) {
        input->setProperty(SEARCH_STATE_PROPERTY, state);
        // The style rule of a miss takes effect only after a re-polish.
        input->style()->unpolish(input);
        input->style()->polish(input);
    }
}

void ChatPanel::scroll_to_active_chat_search_match() {
    const std::optional<ChatSearchMatch> match = active_chat_search_match();
    if (!match) return;
    if (const std::optional<std::size_t> index = chat_.index_of(match->utterance_id)) reveal_chat_row(*index);
}

}  // namespace tindrel::ui
