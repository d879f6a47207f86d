#pragma once

// What the chat view keeps besides the transcript and the bubble maps. The chat shows a long
// dialog without a widget per utterance: only the rows of a window of the transcript, around
// what the user sees, have bubbles; the space of the others is held by the chat layout's top and
// bottom margins, at an estimated height per row, so the scroll bar spans the whole dialog.

#include <cstddef>

class QTimer;

namespace tindrel::ui {

struct ChatViewState {
    // The utterances [first, last) of the transcript have rows, in this order, at the start of
    // the chat layout.
    std::size_t first = 0;
    std::size_t last = 0;
    // Rows of utterances missing from the transcript, after the window's rows.
    std::size_t extra_rows = 0;
    // Pixels per row without a bubble, the layout's spacing included; follows the rows measured.
    double row_estimate = 80.0;
    // The view was at the bottom when last scrolled: growth keeps it there.
    bool pinned_to_bottom = true;
    // Set while the rows are being rearranged, so that its own scrolling is not taken for the user's.
    bool arranging = false;
    // Rearranges the rows once the event loop has laid out a change of the chat's size.
    QTimer* arrange_timer = nullptr;
    // After a jump only the rows on screen are built at once; this builds the rows ahead of it
    // once that screen has been painted.
    QTimer* fill_ahead_timer = nullptr;
};

}  // namespace tindrel::ui
