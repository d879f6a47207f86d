#include "ui/internal/widget_factory.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/internal/qt_text.h"

namespace tindrel::ui::internal {

QPushButton* make_button(QWidget* parent, std::string_view text, std::string_view object_name,
                         std::string_view tool_tip) {
    auto* button = new QPushButton(qt_text(text), parent);
    if (!object_name.empty()) button->setObjectName(qt_text(object_name));
    if (!tool_tip.empty()) button->setToolTip(qt_text(tool_tip));
    return button;
}

QLabel* make_label(QWidget* parent, std::string_view text, std::string_view object_name, bool wrap) {
    auto* label = new QLabel(qt_text(text), parent);
    if (!object_name.empty()) label->setObjectName(qt_text(object_name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    return label;
}

namespace {

// Shows its format as written. The window's bars show composed texts (stage labels, file names,
// device names, error texts), never placeholders; a plain bar would read any "%p", "%v" or "%m"
// in them as one, and has no escape for a literal "%".
class LiteralProgressBar : public QProgressBar {
public:
    using QProgressBar::QProgressBar;
    QString text() const override { return format(); }
};

}  // namespace

QProgressBar* make_progress(QWidget* parent, std::string_view object_name, std::string_view format) {
    auto* bar = new LiteralProgressBar(parent);
    bar->setObjectName(qt_text(object_name));
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setFormat(qt_text(format));
    return bar;
}

QVBoxLayout* make_column(QWidget* owner, int margin, int spacing) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(spacing);
    return layout;
}

QHBoxLayout* make_equal_row(int spacing, std::initializer_list<QWidget*> widgets) {
    auto* row = new QHBoxLayout;
    row->setSpacing(spacing);
    for (QWidget* widget : widgets) row->addWidget(widget, 1);
    return row;
}

}  // namespace tindrel::ui::internal
