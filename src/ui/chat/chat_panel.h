#pragma once

// The chat of the open dialog: its transcript, the rows of bubbles built for the part of it in
// view, the chat search and the one in-place edit (of an utterance, or of a summary version on
// the summary tab). It implements the edit guard the other controllers call before they could
// leave or hide the open editor.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "core/records.h"
#include "ui/chat/chat_model.h"
#include "ui/chat/chat_view_state.h"
#include "ui/chat/lowered_texts.h"
#include "ui/context/edit_guard.h"
#include "ui/context/operation_state.h"
#include "ui/context/window_context.h"
#include "ui/context/window_reload.h"
#include "ui/processing/transcript_sink.h"
#include "ui/window_records.h"
#include "ui/window_widgets.h"

class QWidget;

namespace tindrel::ui {

class Bubble;

// The summary version the summary tab shows: what a summary edit begins from and returns to.
class SummarySelection {
public:
    virtual ~SummarySelection() = default;
    // The selected stored version, read fresh from the store; none without one.
    virtual std::optional<core::DialogSummaryResult> selected_summary() = 0;
    // The id of the version the selector's current entry names, when it names one.
    virtual std::optional<std::int64_t> selected_summary_id() const = 0;
};

class ChatPanel : public QObject, public EditGuard, public TranscriptSink {
    Q_OBJECT

public:
    ChatPanel(WindowContext& context, const OperationState& operation, const WindowWidgets& widgets,
              WindowReload& reload, QObject* parent = nullptr);
    ~ChatPanel() override;
    ChatPanel(const ChatPanel&) = delete;
    ChatPanel& operator=(const ChatPanel&) = delete;

    // The summary tab's selection, once the summary panel exists.
    void set_summary_selection(SummarySelection* selection) { summary_selection_ = selection; }

    const ChatTranscript& transcript() const { return chat_; }
    // Exactly the bubbles and rows in the chat layout, by utterance id.
    const std::map<std::int64_t, Bubble*>& bubbles() const { return bubbles_by_utterance_id_; }
    const std::map<std::int64_t, QWidget*>& rows() const { return rows_by_utterance_id_; }
    std::optional<std::int64_t> shown_dialog_id() const override { return dialog_id_; }

    // Places a bubble for an utterance already in the transcript, in its sorted place (last when
    // it is not there); call once per utterance added. With `refresh_search` the search counts it.
    void append_bubble(const core::Utterance& utterance, bool refresh_search = true);
    // The chat's end in view.
    void scroll_to_bottom() override;
    // Empties the chat: every row and its bubble, the bubble maps, the search's matches.
    void clear_chat();
    // Rebuilds the chat for `dialog_id` (none: empty); nothing while an edit is open.
    void load_dialog_history(std::optional<std::int64_t> dialog_id);
    // Adds an utterance just stored for the open dialog to the transcript and places its bubble.
    void show_stored_utterance(const core::Utterance& utterance) override;

    // Search.
    const std::string& chat_search_query() const { return chat_search_query_; }
    const std::vector<ChatSearchMatch>& chat_search_matches() const { return chat_search_matches_; }
    int chat_search_index() const { return chat_search_index_; }
    void on_chat_search_text_changed(const QString& query);
    void rebuild_chat_search(bool reset_index = false, bool scroll = false);
    void go_to_next_chat_search_match();
    void go_to_previous_chat_search_match();
    std::optional<ChatSearchMatch> active_chat_search_match() const;

    // In-place edits.
    void begin_utterance_edit(std::int64_t utterance_id);
    bool save_utterance_edit();
    void cancel_utterance_edit();
    void begin_summary_edit();
    bool save_summary_edit();
    void cancel_summary_edit();
    bool save_active_edit();
    bool edit_is_dirty() const;
    // The editor's text exactly as it stands.
    std::string current_edit_text() const;
    void leave_active_edit(bool restore_original);

    // EditGuard.
    bool resolve_pending_edit() override;
    bool edit_open() const override { return edit_session_.has_value(); }
    const std::optional<EditSession>& open_edit() const override { return edit_session_; }

    // ✎ of every bubble (rows built later too) follows `enabled`.
    void set_bubble_edit_enabled(bool enabled);

private:
    // The view's rows.
    void connect_chat_view();
    void on_chat_scrolled(int value);
    // Builds the rows on screen and `ahead_screens` screens above and below it; drops far ones.
    void arrange_chat_rows(int ahead_screens);
    // The screens of rows built ahead: none until a jump's screen has been painted.
    int screens_ahead() const;
    void reveal_chat_row(std::size_t index);
    QWidget* make_chat_row(const core::Utterance& utterance);
    void insert_chat_row(int layout_index, const core::Utterance& utterance);
    void take_chat_row(int layout_index);
    void drop_window_rows();
    QWidget* window_row(std::size_t index) const;
    void update_chat_margins();
    void relayout_chat();
    int chat_viewport_height() const;

    // Search.
    void connect_chat_search();
    // Moves the active match by `step`, around the ends.
    void step_chat_search(int step);
    void apply_chat_search_highlights();
    void apply_chat_search_highlight(Bubble& bubble) const;
    void refresh_chat_search_controls();
    void scroll_to_active_chat_search_match();

    // Edits.
    void connect_edit_controls();
    std::string ask_pending_edit_action();
    void set_summary_editing_style(bool editing);
    Bubble* edited_bubble() const;

    WindowContext& context_;
    const OperationState& operation_;
    const WindowWidgets& widgets_;
    WindowReload& reload_;
    SummarySelection* summary_selection_ = nullptr;

    std::optional<std::int64_t> dialog_id_;
    ChatTranscript chat_;
    std::map<std::int64_t, Bubble*> bubbles_by_utterance_id_;
    std::map<std::int64_t, QWidget*> rows_by_utterance_id_;
    ChatViewState view_;
    std::string chat_search_query_;
    std::vector<ChatSearchMatch> chat_search_matches_;
    int chat_search_index_ = -1;
    LoweredTexts lowered_texts_;
    std::optional<EditSession> edit_session_;
    // The edited utterance's row while the view's window is elsewhere: out of the layout, whole.
    QWidget* pinned_row_ = nullptr;
    Bubble* pinned_bubble_ = nullptr;
    bool bubble_edit_enabled_ = true;
};

}  // namespace tindrel::ui
