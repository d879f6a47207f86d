#pragma once

// A text shown like a word-wrapped, mouse-selectable label, whose lines break between words where
// they can and anywhere inside a word that does not fit the width: a QLabel breaks only between
// words, so a long word (a link, a run of 3,000 letters) would run past its edge. Its height
// follows its width, and it takes no wheel or keyboard scrolling of its own.
//
// One widget painting its own document: the chat shows a bubble's text in one of these, and a
// jump through the chat builds a screen of them at once, so a text edit's viewport and scroll bars
// (each made and styled with it) cost more than the text. The text is selected with the mouse
// (a double click takes a word), copied with the copy keys or the context menu, and the copy keys
// and "select all" work once it has been clicked.
//
// Laying out a long text is slow (100,000 characters take tens of milliseconds a width), so the
// document is laid out once per width: a height asked for stays known, the document stays at the
// last width measured, and it is brought to the width it is shown at only when that differs, when
// it is resized, painted or clicked.

#include <array>

#include <QString>
#include <QTextCursor>
#include <QWidget>

class QContextMenuEvent;
class QEvent;
class QFocusEvent;
class QKeyEvent;
class QMouseEvent;
class QPaintEvent;
class QResizeEvent;
class QTextDocument;

namespace tindrel::ui::internal {

class WrappedText : public QWidget {
    Q_OBJECT

public:
    explicit WrappedText(QWidget* parent = nullptr);

    // As a QLabel's: the text as given, in the format given (plain text unless set otherwise).
    void setText(const QString& text);
    QString text() const { return text_; }
    void setTextFormat(Qt::TextFormat format);
    Qt::TextFormat textFormat() const { return format_; }
    // Both at once, laying the text out once.
    void set_content(const QString& text, Qt::TextFormat format);
    // It always wraps, as a word-wrapped label does.
    bool wordWrap() const { return true; }
    // As a label's: Qt::TextSelectableByMouse (the default) or Qt::NoTextInteraction.
    void setTextInteractionFlags(Qt::TextInteractionFlags flags);
    Qt::TextInteractionFlags textInteractionFlags() const { return interaction_; }

    // The text as shown, and its characters without markup.
    const QTextDocument* document() const { return document_; }
    QString toPlainText() const;
    // The selected characters, empty when none.
    QString selectedText() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void show_text();
    bool selectable() const { return interaction_.testFlag(Qt::TextSelectableByMouse); }
    // The widths the margins take around the document.
    int frame_width() const;
    // Lays the document out at `text_width`, unless it is laid out at that width already.
    void lay_out_at(qreal text_width) const;
    // The document laid out at the width it is shown at.
    void lay_out_shown() const;
    // The place in the text under `point` (in the widget's coordinates).
    int position_at(QPointF point) const;
    void copy_selection() const;
    void select_all();
    // After a change of the text or its font: every height and the widest line are measured anew.
    void forget_measures();

    struct MeasuredHeight {
        int width = -1;
        int height = 0;
    };

    QTextDocument* document_ = nullptr;
    QString text_;
    Qt::TextFormat format_ = Qt::PlainText;
    Qt::TextInteractionFlags interaction_ = Qt::TextSelectableByMouse;
    // The selection: its anchor where the mouse went down, its position where it is now.
    QTextCursor selection_;
    bool selecting_ = false;
    // The heights last asked for, by width: a layout asks for a few widths (the natural one, the
    // one it gives, a minimum), each more than once.
    mutable std::array<MeasuredHeight, 4> heights_{};
    mutable std::size_t next_height_ = 0;
    // The widest line's width in pixels, or -1 until measured.
    mutable int widest_line_ = -1;
};

}  // namespace tindrel::ui::internal
