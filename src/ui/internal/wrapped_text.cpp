#include "ui/internal/wrapped_text.h"

#include <algorithm>
#include <cmath>

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QResizeEvent>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextOption>

namespace tindrel::ui::internal {

namespace {

// A line longer than this is wider than any place the text is shown in, so it is not measured.
constexpr qsizetype MEASURED_LINE_LENGTH = 400;
constexpr int UNMEASURED_WIDTH = 100'000;
// The narrowest width asked for: a few characters, since any word may break.
constexpr int MINIMUM_CHARACTERS = 4;

// The context menu's entries in Qt's own words, translated as Qt's text widgets translate them.
QString menu_entry(const char* text, QKeySequence::StandardKey key) {
    return QCoreApplication::translate("QWidgetTextControl", text) + u'\t' +
           QKeySequence(key).toString(QKeySequence::NativeText);
}

// What assistive technology reads of the text: a static text whose name is its characters, as
// Qt gives a label; a plain widget that paints its own document would be read as nothing.
class WrappedTextAccessible : public QAccessibleWidget {
public:
    explicit WrappedTextAccessible(WrappedText* text) : QAccessibleWidget(text, QAccessible::StaticText) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name) return static_cast<const WrappedText*>(widget())->toPlainText();
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface* wrapped_text_accessible(const QString& class_name, QObject* object) {
    auto* text = qobject_cast<WrappedText*>(object);
    if (text == nullptr || class_name != QLatin1String(WrappedText::staticMetaObject.className())) return nullptr;
    return new WrappedTextAccessible(text);
}

}  // namespace

WrappedText::WrappedText(QWidget* parent) : QWidget(parent), document_(new QTextDocument(this)) {
    static const bool accessible_installed = [] {
        QAccessible::installFactory(wrapped_text_accessible);
        return true;
    }();
    (void)accessible_installed;
    document_->setUndoRedoEnabled(false);
    document_->setDocumentMargin(0);
    QTextOption option = document_->defaultTextOption();
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document_->setDefaultTextOption(option);
    document_->setDefaultFont(font());
    // A height asked for at another width lays the document out there: the next paint brings it
    // back to the width it is shown at.
    connect(document_->documentLayout(), &QAbstractTextDocumentLayout::update, this, [this] { update(); });
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void WrappedText::setText(const QString& text) {
    set_content(text, format_);
}

void WrappedText::setTextFormat(Qt::TextFormat format) {
    set_content(text_, format);
}

void WrappedText::set_content(const QString& text, Qt::TextFormat format) {
    // The chat marks every bubble it holds again at each change of the search, most of them as
    // they are: the same content is neither laid out again nor loses its selection.
    if (text == text_ && format == format_) return;
    text_ = text;
    format_ = format;
    show_text();
}

void WrappedText::setTextInteractionFlags(Qt::TextInteractionFlags flags) {
    if (flags == interaction_) return;
    interaction_ = flags;
    if (selectable()) {
        setFocusPolicy(Qt::ClickFocus);
        setCursor(Qt::IBeamCursor);
    } else {
        selection_ = QTextCursor();
        setFocusPolicy(Qt::NoFocus);
        unsetCursor();
        update();
    }
}

QString WrappedText::toPlainText() const {
    return document_->toPlainText();
}

QString WrappedText::selectedText() const {
    // As copied: line and paragraph breaks as line feeds.
    return selection_.hasSelection() ? selection_.selection().toPlainText() : QString();
}

void WrappedText::show_text() {
    if (format_ == Qt::RichText || (format_ == Qt::AutoText && Qt::mightBeRichText(text_))) {
        document_->setHtml(text_);
    } else {
        document_->setPlainText(text_);
    }
    // Another text: a selection of the old one means nothing in it.
    selection_ = QTextCursor();
    selecting_ = false;
    forget_measures();
    updateGeometry();
    update();
}

void WrappedText::forget_measures() {
    heights_.fill({});
    widest_line_ = -1;
}

int WrappedText::frame_width() const {
    const QMargins margins = contentsMargins();
    return margins.left() + margins.right();
}

void WrappedText::lay_out_at(qreal text_width) const {
    // Setting even the width it has lays the whole document out again.
    if (text_width > 0 && document_->pageSize().width() != text_width) document_->setTextWidth(text_width);
}

void WrappedText::lay_out_shown() const {
    lay_out_at(contentsRect().width());
}

int WrappedText::heightForWidth(int width) const {
    for (const MeasuredHeight& measured : heights_) {
        if (measured.width == width) return measured.height;
    }
    // The document stays at this width: the layout mostly gives the width it asked about, and
    // the document is brought back to the width it is shown at where that matters (painting, the
    // mouse).
    lay_out_at(std::max(1, width - frame_width()));
    const QMargins margins = contentsMargins();
    const int height =
        static_cast<int>(std::ceil(document_->size().height())) + margins.top() + margins.bottom();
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
    QWidget::resizeEvent(event);
    // Laid out at this width already when its height was asked for (mostly so).
    if (event->size().width() != event->oldSize().width()) lay_out_shown();
}

void WrappedText::paintEvent(QPaintEvent* event) {
    // A height asked for at another width left the document at that width.
    lay_out_shown();
    const QPoint origin = contentsRect().topLeft();
    QPainter painter(this);
    painter.translate(origin);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette();
    context.clip = QRectF(event->rect().translated(-origin));
    if (selection_.hasSelection()) {
        // Dimmed while another widget has the focus, as in Qt's text widgets.
        const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
        QAbstractTextDocumentLayout::Selection selected;
        selected.cursor = selection_;
        selected.format.setBackground(context.palette.brush(group, QPalette::Highlight));
        selected.format.setForeground(context.palette.brush(group, QPalette::HighlightedText));
        context.selections.append(selected);
    }
    document_->documentLayout()->draw(&painter, context);
}

void WrappedText::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The style sheet sets the font once the widget is polished: the heights change with it.
    if (event->type() == QEvent::FontChange) document_->setDefaultFont(font());
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        forget_measures();
        updateGeometry();
    }
}

void WrappedText::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    if (selection_.hasSelection()) update();
}

void WrappedText::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    if (selection_.hasSelection()) update();
}

int WrappedText::position_at(QPointF point) const {
    lay_out_shown();
    const int position = document_->documentLayout()->hitTest(point - contentsRect().topLeft(), Qt::FuzzyHit);
    return std::max(0, position);
}

void WrappedText::mousePressEvent(QMouseEvent* event) {
    if (!selectable() || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    const int position = position_at(event->position());
    if (event->modifiers().testFlag(Qt::ShiftModifier) && !selection_.isNull()) {
        selection_.setPosition(position, QTextCursor::KeepAnchor);
    } else {
        selection_ = QTextCursor(document_);
        selection_.setPosition(position);
    }
    selecting_ = true;
    update();
}

void WrappedText::mouseMoveEvent(QMouseEvent* event) {
    if (!selecting_ || !event->buttons().testFlag(Qt::LeftButton)) {
        event->ignore();
        return;
    }
    selection_.setPosition(position_at(event->position()), QTextCursor::KeepAnchor);
    update();
}

void WrappedText::mouseReleaseEvent(QMouseEvent* event) {
    if (!selecting_ || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    selecting_ = false;
    // Where the system keeps a selection of its own (X11's primary), it gets what was selected.
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (selection_.hasSelection() && clipboard->supportsSelection()) {
        clipboard->setText(selectedText(), QClipboard::Selection);
    }
}

void WrappedText::mouseDoubleClickEvent(QMouseEvent* event) {
    if (!selectable() || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    selection_ = QTextCursor(document_);
    selection_.setPosition(position_at(event->position()));
    selection_.select(QTextCursor::WordUnderCursor);
    selecting_ = false;
    update();
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (selection_.hasSelection() && clipboard->supportsSelection()) {
        clipboard->setText(selectedText(), QClipboard::Selection);
    }
}

void WrappedText::keyPressEvent(QKeyEvent* event) {
    if (selectable() && event->matches(QKeySequence::Copy)) {
        copy_selection();
    } else if (selectable() && event->matches(QKeySequence::SelectAll)) {
        select_all();
    } else {
        event->ignore();
    }
}

void WrappedText::contextMenuEvent(QContextMenuEvent* event) {
    if (!selectable()) {
        event->ignore();
        return;
    }
    // Shown without a loop of its own: the chat may drop this row while the menu is open, and the
    // menu goes with it.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* copy = menu->addAction(menu_entry("&Copy", QKeySequence::Copy), this, [this] { copy_selection(); });
    copy->setEnabled(selection_.hasSelection());
    menu->addSeparator();
    QAction* all =
        menu->addAction(menu_entry("Select All", QKeySequence::SelectAll), this, [this] { select_all(); });
    all->setEnabled(!document_->isEmpty());
    menu->popup(event->globalPos());
}

void WrappedText::copy_selection() const {
    if (selection_.hasSelection()) QGuiApplication::clipboard()->setText(selectedText());
}

void WrappedText::select_all() {
    selection_ = QTextCursor(document_);
    selection_.select(QTextCursor::Document);
    selecting_ = false;
    update();
}

}  // namespace tindrel::ui::internal
