// The chat of the open dialog: rows of bubbles in transcript order, built only for a window of
// the transcript around the viewport. Scrolling moves the window: rows are made ahead of the
// viewport and dropped well behind it, and the view is held on a row that stays (its anchor), so
// a row whose real height differs from the estimate never makes the text jump. The layout holds
// the window's rows, then the rows of utterances missing from the transcript, then its stretch.
// While an edit is open its row is pinned: when the window moves past it, it leaves the layout
// without being deleted (the editor keeps the user's text) and comes back when the window reaches
// it again; every other row comes and goes as usual.
#include <algorithm>
#include <cmath>

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLayoutItem>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/chat/bubble.h"
#include "ui/internal/qt_text.h"
#include "ui/chat/chat_panel.h"

namespace tindrel::ui {

namespace {

constexpr int CHAT_MARGIN = 8;  // the chat layout's margins and its spacing
// Without a shown viewport, the rows for a screen this high are made.
constexpr int FALLBACK_VIEWPORT_HEIGHT = 600;
// Pixels from the end that still count as "at the bottom".
constexpr int BOTTOM_TOLERANCE = 4;
// Rows are made one viewport ahead in both directions and dropped three viewports behind.
constexpr int BUILD_AHEAD_SCREENS = 1;
constexpr int DROP_BEHIND_SCREENS = 3;
// Long enough for the event loop to paint the screen a jump built first.
constexpr int FILL_AHEAD_DELAY_MS = 30;
// Margins stay below Qt's largest widget height.
constexpr double MAX_MARGIN = 8'000'000.0;
constexpr int MAX_ARRANGE_ROUNDS = 8;

int margin_for(std::size_t rows, double estimate) {
    return CHAT_MARGIN +
           static_cast<int>(std::min(MAX_MARGIN, std::ceil(static_cast<double>(rows) * estimate)));
}

// A bubble's line holds about this many characters; its header, margins and the layout's spacing
// take about the first figure, each line of text the second.
constexpr double CHARACTERS_PER_LINE = 60.0;
constexpr double ROW_FRAME_PIXELS = 50.0;
constexpr double LINE_PIXELS = 20.0;

// The height a row will have, from its text: a long text makes a tall row, and building rows for
// a screen must not lay out more text than the screen shows (twenty texts of 100,000 characters
// would take seconds). Never below the measured `estimate` per row.
double estimated_row_height(const core::Utterance& utterance, double estimate) {
    double lines = 0.0;
    std::size_t characters = 0;
    const auto end_line = [&] {
        lines += std::max(1.0, std::ceil(static_cast<double>(characters) / CHARACTERS_PER_LINE));
        characters = 0;
    };
    for (const char byte : utterance.text) {
        if (byte == '\n') {
            end_line();
        } else if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) {  // one per UTF-8 character
            ++characters;
        }
    }
    end_line();
    return std::max(estimate, ROW_FRAME_PIXELS + lines * LINE_PIXELS);
}

// How many of the rows from `index` on (towards the end when `forward`, else towards the start,
// `index` itself excluded when going back) it takes to fill `pixels`, at most `available`.
std::size_t rows_for(const std::vector<core::Utterance>& utterances, std::size_t index, bool forward,
                     double pixels, double estimate, std::size_t available) {
    std::size_t rows = 0;
    for (double filled = 0.0; filled < pixels && rows < available; ++rows) {
        const std::size_t at = forward ? index + rows : index - 1 - rows;
        filled += estimated_row_height(utterances[at], estimate);
    }
    return rows;
}

}  // namespace

ChatPanel::ChatPanel(WindowContext& context, const OperationState& operation, const WindowWidgets& widgets,
                     WindowReload& reload, QObject* parent)
    : QObject(parent), context_(context), operation_(operation), widgets_(widgets), reload_(reload) {
    connect_chat_view();
    connect_chat_search();
    connect_edit_controls();
}

ChatPanel::~ChatPanel() {
    // A pinned row out of the layout has no parent that would delete it.
    if (pinned_row_ != nullptr && pinned_row_->parent() == nullptr) delete pinned_row_;
}

void ChatPanel::connect_chat_view() {
    ChatViewState& view = view_;
    view.arrange_timer = new QTimer(this);
    view.arrange_timer->setSingleShot(true);
    view.arrange_timer->setInterval(0);
    connect(view.arrange_timer, &QTimer::timeout, this, [this] {
        // While a jump's screen waits for its paint, the layout it set off keeps to that screen:
        // the rows ahead would hold the paint back.
        arrange_chat_rows(screens_ahead());
    });
    view.fill_ahead_timer = new QTimer(this);
    view.fill_ahead_timer->setSingleShot(true);
    view.fill_ahead_timer->setInterval(FILL_AHEAD_DELAY_MS);
    connect(view.fill_ahead_timer, &QTimer::timeout, this, [this] { arrange_chat_rows(BUILD_AHEAD_SCREENS); });
    QScrollBar* bar = widgets_.scroll_area->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this](int value) { on_chat_scrolled(value); });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        ChatViewState& chat_view = view_;
        if (chat_view.arranging) return;
        if (chat_view.pinned_to_bottom) {
            chat_view.arranging = true;
            bar->setValue(maximum);
            chat_view.arranging = false;
        }
        chat_view.arrange_timer->start();
    });
}

void ChatPanel::on_chat_scrolled(int value) {
    ChatViewState& view = view_;
    if (view.arranging) return;
    view.pinned_to_bottom = value >= widgets_.scroll_area->verticalScrollBar()->maximum() - BOTTOM_TOLERANCE;
    // After the scroll area's own handling of the change (a change of range may be under way):
    // one viewport of rows ahead covers ordinary scrolling until then.
    view.arrange_timer->start();
}

int ChatPanel::screens_ahead() const {
    return view_.fill_ahead_timer->isActive() ? 0 : BUILD_AHEAD_SCREENS;
}

int ChatPanel::chat_viewport_height() const {
    if (!widgets_.scroll_area->isVisible()) return FALLBACK_VIEWPORT_HEIGHT;
    return std::max(1, widgets_.scroll_area->viewport()->height());
}

QWidget* ChatPanel::make_chat_row(const core::Utterance& utterance) {
    if (pinned_row_ != nullptr && edit_session_ && edit_session_->kind == EDIT_KIND_UTTERANCE &&
        edit_session_->entity_id == utterance.id) {
        // The edited row comes back as the user left it.
        QWidget* row = std::exchange(pinned_row_, nullptr);
        bubbles_by_utterance_id_[utterance.id] = std::exchange(pinned_bubble_, nullptr);
        rows_by_utterance_id_[utterance.id] = row;
        return row;
    }
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    Bubble::Callbacks callbacks{
        .on_edit_requested = [this](std::int64_t utterance_id) { begin_utterance_edit(utterance_id); },
        .on_save_requested = [this] { save_utterance_edit(); },
        .on_cancel_requested = [this] { cancel_utterance_edit(); },
    };
    auto* bubble = new Bubble(
        utterance, [this](std::string_view text) { return context_.t(text); }, std::move(callbacks), row);
    bubble->edit_button()->setEnabled(bubble_edit_enabled_);
    if (alignment_for_source(utterance.source) == ChatAlignment::right) {
        layout->addStretch();
        layout->addWidget(bubble);
    } else {
        layout->addWidget(bubble);
        layout->addStretch();
    }
    apply_chat_search_highlight(*bubble);
    bubbles_by_utterance_id_[utterance.id] = bubble;
    rows_by_utterance_id_[utterance.id] = row;
    return row;
}

void ChatPanel::insert_chat_row(int layout_index, const core::Utterance& utterance) {
    QWidget* row = make_chat_row(utterance);
    // Never after the trailing stretch.
    widgets_.chat_layout->insertWidget(std::min(layout_index, widgets_.chat_layout->count() - 1), row);
    // Shown now rather than on the next turn of the event loop, so that it is laid out at once.
    row->show();
}

void ChatPanel::take_chat_row(int layout_index) {
    QLayoutItem* item = widgets_.chat_layout->takeAt(layout_index);
    if (item == nullptr) return;
    if (QWidget* row = item->widget()) {
        const auto bubble = row->findChild<Bubble*>(QString(), Qt::FindDirectChildrenOnly);
        if (bubble != nullptr) {
            const std::int64_t id = bubble->utterance().id;
            bubbles_by_utterance_id_.erase(id);
            rows_by_utterance_id_.erase(id);
            if (edit_session_ && edit_session_->kind == EDIT_KIND_UTTERANCE && edit_session_->entity_id == id) {
                // Pinned: out of the layout, kept whole until the window reaches it again.
                row->hide();
                row->setParent(nullptr);
                pinned_row_ = row;
                pinned_bubble_ = bubble;
                delete item;
                return;
            }
        }
        row->hide();
        row->deleteLater();
    }
    delete item;
}

void ChatPanel::drop_window_rows() {
    ChatViewState& view = view_;
    for (std::size_t index = view.first; index < view.last; ++index) take_chat_row(0);
    view.first = view.last = 0;
}

QWidget* ChatPanel::window_row(std::size_t index) const {
    const ChatViewState& view = view_;
    QLayoutItem* item = widgets_.chat_layout->itemAt(static_cast<int>(index - view.first));
    return item != nullptr ? item->widget() : nullptr;
}

void ChatPanel::update_chat_margins() {
    const ChatViewState& view = view_;
    const std::size_t count = chat_.utterances.size();
    widgets_.chat_layout->setContentsMargins(
        CHAT_MARGIN, margin_for(view.first, view.row_estimate), CHAT_MARGIN,
        margin_for(count - std::min(count, view.last), view.row_estimate));
}

// Lays the chat out now instead of on the next turn of the event loop, so that the rows'
// positions and the scroll bar's range can be read at once.
void ChatPanel::relayout_chat() {
    QLayout* layout = widgets_.chat_layout;
    layout->invalidate();
    layout->activate();
    QEvent request(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(widgets_.scroll_area, &request);
    layout->activate();
    // The estimate follows the rows measured.
    ChatViewState& view = view_;
    if (view.last > view.first && widgets_.scroll_area->isVisible()) {
        const int top = window_row(view.first)->y();
        const QWidget* bottom = window_row(view.last - 1);
        const double measured = static_cast<double>(bottom->y() + bottom->height() + CHAT_MARGIN - top) /
                                static_cast<double>(view.last - view.first);
        if (measured > 0.0) view.row_estimate = measured;
    }
}

void ChatPanel::arrange_chat_rows(int ahead_screens) {
    ChatViewState& view = view_;
    if (view.arranging || !widgets_.scroll_area->isVisible()) return;
    const std::size_t count = chat_.utterances.size();
    QScrollBar* bar = widgets_.scroll_area->verticalScrollBar();
    view.arranging = true;
    for (int round = 0; round < MAX_ARRANGE_ROUNDS && count > 0; ++round) {
        const int height = chat_viewport_height();
        const int top = bar->value();
        const int bottom = top + height;
        const auto row_top = [&](std::size_t index) { return window_row(index)->y(); };
        const auto row_bottom = [&](std::size_t index) {
            const QWidget* row = window_row(index);
            return row->y() + row->height();
        };

        const bool empty = view.first == view.last;
        if (empty || row_bottom(view.last - 1) < top || row_top(view.first) > bottom) {
            // A jump past the rows there are: start again from the row the estimate puts at the top.
            const auto estimated =
                static_cast<std::size_t>(std::max(0, top - CHAT_MARGIN) / view.row_estimate);
            const std::size_t index = std::min(count - 1, estimated);
            drop_window_rows();
            view.first = view.last = index;
            insert_chat_row(0, chat_.utterances[index]);
            view.last = index + 1;
            update_chat_margins();
            relayout_chat();
            continue;
        }

        // The anchor: the first row that reaches into the viewport.
        std::size_t anchor = view.first;
        while (anchor + 1 < view.last && row_bottom(anchor) < top) ++anchor;
        QWidget* anchor_row = window_row(anchor);
        const int anchor_offset = anchor_row->y() - top;

        const int want_top = top - ahead_screens * height;
        const int want_bottom = bottom + ahead_screens * height;
        const auto& utterances = chat_.utterances;
        const std::size_t prepend = rows_for(utterances, view.first, false, row_top(view.first) - want_top,
                                             view.row_estimate, view.first);
        const std::size_t append =
            rows_for(utterances, view.last, true, want_bottom - row_bottom(view.last - 1), view.row_estimate,
                     count - view.last);
        std::size_t drop_front = 0;
        std::size_t drop_back = 0;
        const int drop_top = top - DROP_BEHIND_SCREENS * height;
        const int drop_bottom = bottom + DROP_BEHIND_SCREENS * height;
        while (view.first + drop_front < anchor && row_bottom(view.first + drop_front) < drop_top) ++drop_front;
        while (view.last - 1 - drop_back > anchor && row_top(view.last - 1 - drop_back) > drop_bottom) ++drop_back;
        if (prepend == 0 && append == 0 && drop_front == 0 && drop_back == 0) break;

        for (std::size_t dropped = 0; dropped < drop_back; ++dropped) {
            take_chat_row(static_cast<int>(view.last - 1 - view.first));
            --view.last;
        }
        for (std::size_t dropped = 0; dropped < drop_front; ++dropped) {
            take_chat_row(0);
            ++view.first;
        }
        for (std::size_t added = 0; added < prepend; ++added) {
            --view.first;
            insert_chat_row(0, chat_.utterances[view.first]);
        }
        for (std::size_t added = 0; added < append; ++added) {
            insert_chat_row(static_cast<int>(view.last - view.first), chat_.utterances[view.last]);
            ++view.last;
        }
        update_chat_margins();
        relayout_chat();
        bar->setValue(anchor_row->y() - anchor_offset);
    }
    view.arranging = false;
    if (view.pinned_to_bottom) bar->setValue(bar->maximum());
}

void ChatPanel::reveal_chat_row(std::size_t index) {
    ChatViewState& view = view_;
    if (index >= chat_.utterances.size()) return;
    const bool jumped = index < view.first || index >= view.last;
    if (jumped) {
        drop_window_rows();
        view.first = view.last = index;
        while (view.first > index) {
            --view.first;
            insert_chat_row(0, chat_.utterances[view.first]);
        }
        while (view.last <= index) {
            insert_chat_row(static_cast<int>(view.last - view.first), chat_.utterances[view.last]);
            ++view.last;
        }
        update_chat_margins();
        relayout_chat();
    }
    view.pinned_to_bottom = false;
    {
        view.arranging = true;
        widgets_.scroll_area->ensureWidgetVisible(window_row(index), 0, 80);
        view.arranging = false;
    }
    if (jumped) {
        // The screen the user waits for first; the rows ahead follow once it is painted.
        arrange_chat_rows(0);
        view.fill_ahead_timer->start();
    } else {
        arrange_chat_rows(screens_ahead());
    }
}

void ChatPanel::append_bubble(const core::Utterance& utterance, bool refresh_search) {
    ChatViewState& view = view_;
    const std::optional<std::size_t> index = chat_.index_of(utterance.id);
    if (!index) {
        insert_chat_row(widgets_.chat_layout->count() - 1, utterance);
        ++view.extra_rows;
    } else if (*index < view.first) {
        // Before the window: the window's utterances move one place on.
        ++view.first;
        ++view.last;
    } else if (*index <= view.last) {
        insert_chat_row(static_cast<int>(*index - view.first), utterance);
        ++view.last;
    }
    update_chat_margins();
    if (refresh_search && !chat_search_query_.empty()) rebuild_chat_search(false, false);
}

void ChatPanel::scroll_to_bottom() {
    ChatViewState& view = view_;
    const std::size_t count = chat_.utterances.size();
    if (count > 0 && view.last < count) {
        drop_window_rows();
        {
            // The rows for two screens at the end.
            const std::size_t rows =
                std::max<std::size_t>(1, rows_for(chat_.utterances, count, false,
                                                  2.0 * chat_viewport_height(), view.row_estimate, count));
            view.first = view.last = count - rows;
        }
        while (view.last < count) {
            insert_chat_row(static_cast<int>(view.last - view.first), chat_.utterances[view.last]);
            ++view.last;
        }
        update_chat_margins();
    }
    relayout_chat();
    view.pinned_to_bottom = true;
    QScrollBar* bar = widgets_.scroll_area->verticalScrollBar();
    view.arranging = true;
    bar->setValue(bar->maximum());
    view.arranging = false;
    arrange_chat_rows(BUILD_AHEAD_SCREENS);
}

void ChatPanel::clear_chat() {
    QVBoxLayout* layout = widgets_.chat_layout;
    while (layout->count() > 1) take_chat_row(0);
    if (pinned_row_ != nullptr) {
        pinned_row_->deleteLater();
        pinned_row_ = nullptr;
        pinned_bubble_ = nullptr;
    }
    bubbles_by_utterance_id_.clear();
    rows_by_utterance_id_.clear();
    chat_search_matches_.clear();
    chat_search_index_ = -1;
    view_.first = view_.last = 0;
    view_.extra_rows = 0;
    layout->setContentsMargins(CHAT_MARGIN, CHAT_MARGIN, CHAT_MARGIN, CHAT_MARGIN);
}

void ChatPanel::load_dialog_history(std::optional<std::int64_t> dialog_id) {
    if (edit_session_) return;
    clear_chat();
    dialog_id_ = dialog_id;
    if (!dialog_id) {
        chat_.load({});
        rebuild_chat_search(true, false);
        return;
    }
    chat_.load(context_.repository.list_utterances(*dialog_id));
    // The bubbles for the end of the dialog, where the view opens (or for the first match); the
    // rest are made as the user scrolls to them.
    rebuild_chat_search(true, false);
    if (!chat_search_matches_.empty()) {
        scroll_to_active_chat_search_match();
    } else {
        scroll_to_bottom();
    }
}

void ChatPanel::show_stored_utterance(const core::Utterance& utterance) {
    chat_.append(utterance);
    append_bubble(utterance, true);
}

void ChatPanel::set_bubble_edit_enabled(bool enabled) {
    bubble_edit_enabled_ = enabled;
    for (const auto& [id, bubble] : bubbles_by_utterance_id_) bubble->edit_button()->setEnabled(enabled);
    if (pinned_bubble_ != nullptr) pinned_bubble_->edit_button()->setEnabled(enabled);
}

Bubble* ChatPanel::edited_bubble() const {
    if (!edit_session_ || edit_session_->kind != EDIT_KIND_UTTERANCE) return nullptr;
    if (pinned_bubble_ != nullptr) return pinned_bubble_;
    const auto found = bubbles_by_utterance_id_.find(edit_session_->entity_id);
    return found != bubbles_by_utterance_id_.end() ? found->second : nullptr;
}

}  // namespace tindrel::ui
