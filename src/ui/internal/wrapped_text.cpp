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
    if (format_ == Qt::RichText || (format_ == Qt::AutoText && Qt::mightBeRichText(text_))) {
        setHtml(text_);
    } else {
        setPlainText(text_);
    }
    cached_width_ = -1;
    updateGeometry();
}

int WrappedText::frame_width() const {
    const QMargins margins = contentsMargins() + viewportMargins();
    return margins.left() + margins.right();
}

int WrappedText::heightForWidth(int width) const {
    if (width == cached_width_) return cached_height_;
    QTextDocument* doc = document();
    const qreal text_width = std::max(1, width - frame_width());
    const qreal shown_width = doc->textWidth();
    doc->setTextWidth(text_width);
    const QMargins margins = contentsMargins() + viewportMargins();
    cached_height_ = static_cast<int>(std::ceil(doc->size().height())) + margins.top() + margins.bottom();
    cached_width_ = width;
    // Back to the width the widget shows it at (a trial width must not stay in the layout).
    if (shown_width != text_width) doc->setTextWidth(shown_width);
    return cached_height_;
}

QSize WrappedText::sizeHint() const {
    // As wide as its widest line, measured only where a line could fit anywhere it is shown.
    const QFontMetrics metrics(font());
    const QString plain = toPlainText();
    int widest = 0;
    for (const QStringView line : QStringView(plain).split(u'\n')) {
        widest =
            std::max(widest, line.size() > MEASURED_LINE_LENGTH ? UNMEASURED_WIDTH
                                                                : metrics.horizontalAdvance(line.toString()));
    }
    // A little more than measured, so the layout's own rounding never wraps the widest line.
    const int width = std::min(widest + 2, maximumWidth() - frame_width()) + frame_width();
    return {width, heightForWidth(width)};
}

QSize WrappedText::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.averageCharWidth() * MINIMUM_CHARACTERS + frame_width(), metrics.height()};
}

void WrappedText::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    if (event->size().width() != event->oldSize().width()) updateGeometry();
}

void WrappedText::changeEvent(QEvent* event) {
    QTextEdit::changeEvent(event);
    // The style sheet sets the font once the widget is polished: the heights change with it.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        cached_width_ = -1;
        updateGeometry();
    }
}

void WrappedText::wheelEvent(QWheelEvent* event) {
    // The text never scrolls inside itself: the wheel scrolls what holds it.
    event->ignore();
}

}  // namespace tindrel::ui::internal
