// The chat of the open dialog: rows of bubbles in transcript order, built only for a window of
// the transcript around the viewport. Scrolling moves the window: rows are made ahead of the
// viewport and dropped well behind it, and the view is held on a row that stays (its anchor), so
// a row whose real height differs from the estimate never makes the text jump. The layout holds
// the window's rows, then the rows of utterances missing from the transcript, then its stretch.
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
#include "ui/main_window.h"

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
// Margins stay below Qt's largest widget height.
constexpr double MAX_MARGIN = 8'000'000.0;
constexpr int MAX_ARRANGE_ROUNDS = 8;
constexpr std::string_view UNBUILT_CONTROL_TOOL_TIP = "Not available yet";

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

void MainWindow::connect_chat_view() {
    ChatViewState& view = state_.shell.chat_view;
    view.arrange_timer = new QTimer(this);
    view.arrange_timer->setSingleShot(true);
    view.arrange_timer->setInterval(0);
    connect(view.arrange_timer, &QTimer::timeout, this, [this] { arrange_chat_rows(); });
    QScrollBar* bar = widgets_.scroll_area->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this](int value) { on_chat_scrolled(value); });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        ChatViewState& chat_view = state_.shell.chat_view;
        if (chat_view.arranging) return;
        if (chat_view.pinned_to_bottom) {
            chat_view.arranging = true;
            bar->setValue(maximum);
            chat_view.arranging = false;
        }
        chat_view.arrange_timer->start();
    });
}

void MainWindow::on_chat_scrolled(int value) {
    ChatViewState& view = state_.shell.chat_view;
    if (view.arranging) return;
    view.pinned_to_bottom = value >= widgets_.scroll_area->verticalScrollBar()->maximum() - BOTTOM_TOLERANCE;
    // After the scroll area's own handling of the change (a change of range may be under way):
    // one viewport of rows ahead covers ordinary scrolling until then.
    view.arrange_timer->start();
}

int MainWindow::chat_viewport_height() const {
    if (!widgets_.scroll_area->isVisible()) return FALLBACK_VIEWPORT_HEIGHT;
    return std::max(1, widgets_.scroll_area->viewport()->height());
}

QWidget* MainWindow::make_chat_row(const core::Utterance& utterance) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* bubble = new Bubble(
        utterance, [this](std::string_view text) { return t(text); }, {}, row);
    // In-place editing comes with its own part of the window.
    bubble->edit_button()->setEnabled(false);
    bubble->edit_button()->setToolTip(t(UNBUILT_CONTROL_TOOL_TIP));
    if (alignment_for_source(utterance.source) == ChatAlignment::right) {
        layout->addStretch();
        layout->addWidget(bubble);
    } else {
        layout->addWidget(bubble);
        layout->addStretch();
    }
    const ShellState& shell = state_.shell;
    if (!shell.chat_search_query.empty()) {
        std::optional<std::int64_t> active_start;
        if (shell.chat_search_index >= 0 &&
            static_cast<std::size_t>(shell.chat_search_index) < shell.chat_search_matches.size()) {
            const ChatSearchMatch& active =
                shell.chat_search_matches[static_cast<std::size_t>(shell.chat_search_index)];
            if (active.utterance_id == utterance.id) active_start = active.start;
        }
        bubble->set_search_highlight(internal::qt_text(shell.chat_search_query), active_start);
    }
    state_.shell.chat_bubbles_by_utterance_id[utterance.id] = bubble;
    state_.shell.chat_rows_by_utterance_id[utterance.id] = row;
    return row;
}

void MainWindow::insert_chat_row(int layout_index, const core::Utterance& utterance) {
    QWidget* row = make_chat_row(utterance);
    // Never after the trailing stretch.
    widgets_.chat_layout->insertWidget(std::min(layout_index, widgets_.chat_layout->count() - 1), row);
    // Shown now rather than on the next turn of the event loop, so that it is laid out at once.
    row->show();
}

void MainWindow::take_chat_row(int layout_index) {
    QLayoutItem* item = widgets_.chat_layout->takeAt(layout_index);
    if (item == nullptr) return;
    if (QWidget* row = item->widget()) {
        const auto bubble = row->findChild<Bubble*>(QString(), Qt::FindDirectChildrenOnly);
        if (bubble != nullptr) {
            const std::int64_t id = bubble->utterance().id;
            state_.shell.chat_bubbles_by_utterance_id.erase(id);
            state_.shell.chat_rows_by_utterance_id.erase(id);
        }
        row->hide();
        row->deleteLater();
    }
    delete item;
}

void MainWindow::drop_window_rows() {
    ChatViewState& view = state_.shell.chat_view;
    for (std::size_t index = view.first; index < view.last; ++index) take_chat_row(0);
    view.first = view.last = 0;
}

QWidget* MainWindow::window_row(std::size_t index) const {
    const ChatViewState& view = state_.shell.chat_view;
    QLayoutItem* item = widgets_.chat_layout->itemAt(static_cast<int>(index - view.first));
    return item != nullptr ? item->widget() : nullptr;
}

void MainWindow::update_chat_margins() {
    const ChatViewState& view = state_.shell.chat_view;
    const std::size_t count = state_.chat.utterances.size();
    widgets_.chat_layout->setContentsMargins(
        CHAT_MARGIN, margin_for(view.first, view.row_estimate), CHAT_MARGIN,
        margin_for(count - std::min(count, view.last), view.row_estimate));
}

// Lays the chat out now instead of on the next turn of the event loop, so that the rows'
// positions and the scroll bar's range can be read at once.
void MainWindow::relayout_chat() {
    QLayout* layout = widgets_.chat_layout;
    layout->invalidate();
    layout->activate();
    QEvent request(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(widgets_.scroll_area, &request);
    layout->activate();
    // The estimate follows the rows measured.
    ChatViewState& view = state_.shell.chat_view;
    if (view.last > view.first && widgets_.scroll_area->isVisible()) {
        const int top = window_row(view.first)->y();
        const QWidget* bottom = window_row(view.last - 1);
        const double measured = static_cast<double>(bottom->y() + bottom->height() + CHAT_MARGIN - top) /
                                static_cast<double>(view.last - view.first);
        if (measured > 0.0) view.row_estimate = measured;
    }
}

void MainWindow::arrange_chat_rows() {
    ChatViewState& view = state_.shell.chat_view;
    if (view.arranging || !widgets_.scroll_area->isVisible()) return;
    const std::size_t count = state_.chat.utterances.size();
    QScrollBar* bar = widgets_.scroll_area->verticalScrollBar();
    // An open editor is never dropped: while one is open, the window only grows.
    const bool keep_rows = state_.shell.edit_session.has_value();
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
        if (empty || (!keep_rows && (row_bottom(view.last - 1) < top || row_top(view.first) > bottom))) {
            // A jump past the rows there are: start again from the row the estimate puts at the top.
            const auto estimated =
                static_cast<std::size_t>(std::max(0, top - CHAT_MARGIN) / view.row_estimate);
            const std::size_t index = std::min(count - 1, estimated);
            drop_window_rows();
            view.first = view.last = index;
            insert_chat_row(0, state_.chat.utterances[index]);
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

        const int want_top = top - BUILD_AHEAD_SCREENS * height;
        const int want_bottom = bottom + BUILD_AHEAD_SCREENS * height;
        const auto& utterances = state_.chat.utterances;
        const std::size_t prepend = rows_for(utterances, view.first, false, row_top(view.first) - want_top,
                                             view.row_estimate, view.first);
        const std::size_t append =
            rows_for(utterances, view.last, true, want_bottom - row_bottom(view.last - 1), view.row_estimate,
                     count - view.last);
        std::size_t drop_front = 0;
        std::size_t drop_back = 0;
        if (!keep_rows) {
            const int drop_top = top - DROP_BEHIND_SCREENS * height;
            const int drop_bottom = bottom + DROP_BEHIND_SCREENS * height;
            while (view.first + drop_front < anchor && row_bottom(view.first + drop_front) < drop_top)
                ++drop_front;
            while (view.last - 1 - drop_back > anchor && row_top(view.last - 1 - drop_back) > drop_bottom)
                ++drop_back;
        }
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
            insert_chat_row(0, state_.chat.utterances[view.first]);
        }
        for (std::size_t added = 0; added < append; ++added) {
            insert_chat_row(static_cast<int>(view.last - view.first), state_.chat.utterances[view.last]);
            ++view.last;
        }
        update_chat_margins();
        relayout_chat();
        bar->setValue(anchor_row->y() - anchor_offset);
    }
    view.arranging = false;
    if (view.pinned_to_bottom) bar->setValue(bar->maximum());
}

void MainWindow::reveal_chat_row(std::size_t index) {
    ChatViewState& view = state_.shell.chat_view;
    if (index >= state_.chat.utterances.size()) return;
    if (index < view.first || index >= view.last) {
        if (!state_.shell.edit_session) drop_window_rows();
        // With an editor open the window grows up to the row instead.
        if (view.first == view.last) view.first = view.last = index;
        while (view.first > index) {
            --view.first;
            insert_chat_row(0, state_.chat.utterances[view.first]);
        }
        while (view.last <= index) {
            insert_chat_row(static_cast<int>(view.last - view.first), state_.chat.utterances[view.last]);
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
    arrange_chat_rows();
}

void MainWindow::append_bubble(const core::Utterance& utterance, bool refresh_search) {
    ChatViewState& view = state_.shell.chat_view;
    const std::optional<std::size_t> index = state_.chat.index_of(utterance.id);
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
    if (refresh_search && !state_.shell.chat_search_query.empty()) rebuild_chat_search(false, false);
}

void MainWindow::scroll_to_bottom() {
    ChatViewState& view = state_.shell.chat_view;
    const std::size_t count = state_.chat.utterances.size();
    if (count > 0 && view.last < count) {
        if (!state_.shell.edit_session) drop_window_rows();
        if (view.first == view.last) {
            // The rows for two screens at the end.
            const std::size_t rows =
                std::max<std::size_t>(1, rows_for(state_.chat.utterances, count, false,
                                                  2.0 * chat_viewport_height(), view.row_estimate, count));
            view.first = view.last = count - rows;
        }
        while (view.last < count) {
            insert_chat_row(static_cast<int>(view.last - view.first), state_.chat.utterances[view.last]);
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
    arrange_chat_rows();
}

void MainWindow::clear_chat() {
    QVBoxLayout* layout = widgets_.chat_layout;
    while (layout->count() > 1) take_chat_row(0);
    ShellState& shell = state_.shell;
    shell.chat_bubbles_by_utterance_id.clear();
    shell.chat_rows_by_utterance_id.clear();
    shell.chat_search_matches.clear();
    shell.chat_search_index = -1;
    shell.chat_view.first = shell.chat_view.last = 0;
    shell.chat_view.extra_rows = 0;
    layout->setContentsMargins(CHAT_MARGIN, CHAT_MARGIN, CHAT_MARGIN, CHAT_MARGIN);
}

void MainWindow::load_dialog_history() {
    if (state_.shell.edit_session) return;
    clear_chat();
    const std::optional<std::int64_t> dialog_id = state_.shell.active_dialog_id;
    if (!dialog_id) {
        state_.chat.load({});
        rebuild_chat_search(true, false);
        load_summary_versions();
        refresh_transport_state();
        return;
    }
    state_.chat.load(repository_.list_utterances(*dialog_id));
    // The bubbles for the end of the dialog, where the view opens; the rest are made as the
    // user scrolls to them.
    load_summary_versions();
    rebuild_chat_search(true, false);
    if (!state_.shell.chat_search_matches.empty()) {
        scroll_to_active_chat_search_match();
    } else {
        scroll_to_bottom();
    }
    refresh_transport_state();
}

void MainWindow::show_stored_utterance(const core::Utterance& utterance) {
    state_.chat.append(utterance);
    append_bubble(utterance, true);
}

void MainWindow::open_dialog_in_chat(std::optional<std::int64_t> dialog_id) {
    state_.shell.active_dialog_id = dialog_id;
    load_dialog_history();
}

void MainWindow::scroll_to_active_chat_search_match() {
    const ShellState& shell = state_.shell;
    if (shell.chat_search_index < 0 ||
        static_cast<std::size_t>(shell.chat_search_index) >= shell.chat_search_matches.size()) {
        return;
    }
    const ChatSearchMatch& match =
        shell.chat_search_matches[static_cast<std::size_t>(shell.chat_search_index)];
    if (const std::optional<std::size_t> index = state_.chat.index_of(match.utterance_id))
        reveal_chat_row(*index);
}

}  // namespace tindrel::ui
