#pragma once

// A text shown like a word-wrapped, mouse-selectable label, whose lines break between words where
// they can and anywhere inside a word that does not fit the width: a QLabel breaks only between
// words, so a long word (a link, a run of 3,000 letters) would run past its edge. Its height
// follows its width, and it takes no wheel or keyboard scrolling of its own.

#include <QString>
#include <QTextEdit>

class QEvent;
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
    void changeEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void show_text();
    // The widths the frame takes around the document.
    int frame_width() const;

    QString text_;
    Qt::TextFormat format_ = Qt::PlainText;
    // The last height asked for, by width: laying out a long text is slow, and layouts ask often.
    mutable int cached_width_ = -1;
    mutable int cached_height_ = 0;
};

}  // namespace tindrel::ui::internal
