#pragma once

// A text shown like a word-wrapped, mouse-selectable label, whose lines break between words where
// they can and anywhere inside a word that does not fit the width: a QLabel breaks only between
// words, so a long word (a link, a run of 3,000 letters) would run past its edge. Its height
// follows its width, and it takes no wheel or keyboard scrolling of its own.
//
// Laying out a long text is slow (100,000 characters take tens of milliseconds a width), so the
// document is laid out once per width: a height asked for stays known, the document stays at the
// last width measured, and it is brought to the width it is shown at only when that differs,
// when it is resized or painted.

#include <array>

#include <QString>
#include <QTextEdit>

class QEvent;
class QPaintEvent;
class QResizeEvent;
class QWheelEvent;

namespace tindrel::ui::internal {

class WrappedText : public QTextEdit {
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

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void show_text();
    // The widths the frame takes around the document.
    int frame_width() const;
    // Lays the document out at `text_width`, unless it is laid out at that width already.
    void lay_out_at(qreal text_width) const;
    // After a change of the text or its font: every height and the widest line are measured anew.
    void forget_measures();

    struct MeasuredHeight {
        int width = -1;
        int height = 0;
    };

    QString text_;
    Qt::TextFormat format_ = Qt::PlainText;
    // The heights last asked for, by width: a layout asks for a few widths (the natural one, the
    // one it gives, a minimum), each more than once.
    mutable std::array<MeasuredHeight, 4> heights_{};
    mutable std::size_t next_height_ = 0;
    // The widest line's width in pixels, or -1 until measured.
    mutable int widest_line_ = -1;
};

}  // namespace tindrel::ui::internal
