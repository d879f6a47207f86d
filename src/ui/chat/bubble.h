#pragma once

// One utterance in the chat: a header line (who, when, the language), the text, and the buttons
// and the inline editor of an in-place edit.

#include <cstdint>
#include <functional>
#include <optional>

#include <QWidget>

#include "core/records.h"
#include "ui/chat/speaker_names.h"
#include "ui/internal/wrapped_text.h"

class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tindrel::ui {

class Bubble : public QWidget {
    Q_OBJECT

public:
    struct Callbacks {
        std::function<void(std::int64_t utterance_id)> on_edit_requested;
        std::function<void()> on_save_requested;
        std::function<void()> on_cancel_requested;
    };

    // Without `translate` the texts show untranslated; a missing callback leaves its button idle.
    explicit Bubble(core::Utterance utterance, Translate translate = {}, Callbacks callbacks = {},
                    QWidget* parent = nullptr);

    const core::Utterance& utterance() const { return utterance_; }
    QLabel* meta_label() const { return meta_label_; }
    // The text: wrapped between words, and inside a word too long for the bubble.
    internal::WrappedText* text_label() const { return text_label_; }
    // Made on first use: most bubbles are never edited, and an editor is costly to build.
    QPlainTextEdit* text_edit();
    QPushButton* edit_button() const { return edit_button_; }
    // Made with the editor's first use, as the editor is.
    QPushButton* save_button();
    QPushButton* cancel_edit_button();

    // The editor, refilled from the utterance, in place of the text, focused, all selected.
    void begin_edit();
    // The text back in place of the editor; the editor keeps what it holds.
    void end_edit();
    // Shows another version of the utterance's text (the header stays as it was made), in the
    // editor too while it is open.
    void apply_utterance(core::Utterance utterance);
    void clear_search_highlight();
    // Marks every occurrence of `query`; the one starting at `active_match_start` stands out.
    void set_search_highlight(const QString& query,
                              std::optional<std::int64_t> active_match_start = std::nullopt);

private:
    QString displayed_text() const;
    bool editing() const;
    void make_edit_buttons();

    core::Utterance utterance_;
    Translate translate_;
    std::function<void()> on_save_requested_;
    std::function<void()> on_cancel_requested_;
    QHBoxLayout* header_ = nullptr;
    QLabel* meta_label_ = nullptr;
    internal::WrappedText* text_label_ = nullptr;
    QPlainTextEdit* text_edit_ = nullptr;
    QPushButton* edit_button_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* cancel_edit_button_ = nullptr;
};

}  // namespace tindrel::ui
