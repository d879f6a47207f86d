#include "ui/internal/wrapped_text.h"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QFontMetrics>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextOption>
#include <QWheelEvent>

namespace tindrel::ui::internal {

namespace {

// A line longer than this is wider than any place the text is shown in, so it is not measured.
constexpr qsizetype MEASURED_LINE_LENGTH = 400;
constexpr int UNMEASURED_WIDTH = 100'000;
// The narrowest width asked for: a few characters, since any word may break.
constexpr int MINIMUM_CHARACTERS = 4;

}  // namespace

WrappedText::WrappedText(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setFocusPolicy(Qt::ClickFocus);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void WrappedText::setText(const QString& text) {
    text_ = text;
    show_text();
}

void WrappedText::setTextFormat(Qt::TextFormat format) {
    if (format == format_) return;
    format_ = format;
    show_text();
}

void WrappedText::set_content(const QString& text, Qt::TextFormat format) {
    text_ = text;
    format_ = format;
    show_text();
}

void WrappedText::show_text() {
    // Into the document itself: the text edit's own setters also bring its cursor into view,
    // which reads through the whole text before it is laid out, and nothing here shows a cursor.
    if (format_ == Qt::RichText || (format_ == Qt::AutoText && Qt::mightBeRichText(text_))) {
        document()->setHtml(text_);
    } else {
        document()->setPlainText(text_);
    }
    forget_measures();
    updateGeometry();
}

void WrappedText::forget_measures() {
    heights_.fill({});
    widest_line_ = -1;
}

int WrappedText::frame_width() const {
    const QMargins margins = contentsMargins() + viewportMargins();
    return margins.left() + margins.right();
}

void WrappedText::lay_out_at(qreal text_width) const {
    // Setting even the width it has lays the whole document out again.
    if (text_width > 0 && document()->pageSize().width() != text_width) document()->setTextWidth(text_width);
}

int WrappedText::heightForWidth(int width) const {
    for (const MeasuredHeight& measured : heights_) {
        if (measured.width == width) return measured.height;
    }
    // The document stays at this width: the layout mostly gives the width it asked about, and
    // the widget's own width is brought back where it is shown (resizeEvent, paintEvent).
    lay_out_at(std::max(1, width - frame_width()));
    const QMargins margins = contentsMargins() + viewportMargins();
    const int height =
        static_cast<int>(std::ceil(document()->size().height())) + margins.top() + margins.bottom();
    heights_[next_height_] = {width, height};
    next_height_ = (next_height_ + 1) % heights_.size();
    return height;
}

QSize WrappedText::sizeHint() const {
    if (widest_line_ < 0) {
        // As wide as its widest line, measured only where a line could fit anywhere it is shown.
        const QFontMetrics metrics(font());
        const QString plain = toPlainText();
        widest_line_ = 0;
        for (const QStringView line : QStringView(plain).split(u'\n')) {
            widest_line_ = std::max(widest_line_, line.size() > MEASURED_LINE_LENGTH
                                                      ? UNMEASURED_WIDTH
                                                      : metrics.horizontalAdvance(line.toString()));
        }
    }
    // A little more than measured, so the layout's own rounding never wraps the widest line.
    const int width = std::min(widest_line_ + 2, maximumWidth() - frame_width()) + frame_width();
    return {width, heightForWidth(width)};
}

QSize WrappedText::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.averageCharWidth() * MINIMUM_CHARACTERS + frame_width(), metrics.height()};
}

void WrappedText::resizeEvent(QResizeEvent* event) {
    const bool width_changed = event->size().width() != event->oldSize().width();
    if (width_changed && document()->pageSize().width() == viewport()->width()) {
        // Laid out at this width already (its height was asked for): the text edit would lay the
        // whole text out again for a change of width, so it is told of the height alone.
        QResizeEvent height_only(event->size(), QSize(event->size().width(), event->oldSize().height()));
        QTextEdit::resizeEvent(&height_only);
    } else {
        QTextEdit::resizeEvent(event);
    }
    if (width_changed) updateGeometry();
}

void WrappedText::paintEvent(QPaintEvent* event) {
    // A height asked for at another width left the document at that width.
    lay_out_at(viewport()->width());
    QTextEdit::paintEvent(event);
}

void WrappedText::changeEvent(QEvent* event) {
    QTextEdit::changeEvent(event);
    // The style sheet sets the font once the widget is polished: the heights change with it.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        forget_measures();
        updateGeometry();
    }
}

void WrappedText::wheelEvent(QWheelEvent* event) {
    // The text never scrolls inside itself: the wheel scrolls what holds it.
    event->ignore();
}

}  // namespace tindrel::ui::internal
