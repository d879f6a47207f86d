// Interface texts in the interface language: texts shown at run time pass through t() just before
// they are shown; the texts of a freshly built widget tree are translated once, in place.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>

#include <functional>

#include "ui/internal/qt_text.h"
#include "ui/internal/wrapped_text.h"
#include "ui/main_window.h"

namespace tindrel::ui {

using internal::std_text;

namespace {

// Writes back only what the translation changes.
void translate_in_place(const QString& value, const std::function<QString(const std::string&)>& translate,
                        const std::function<void(const QString&)>& write) {
    // An unchanged text causes no setter call, and so no needless relayout or change signal.
    const QString translated = translate(std_text(value));
    if (translated != value) write(translated);
}

}  // namespace

// The text itself is what gets looked up, there is no separate key. A text already translated
// would be looked up in its translated form, so pass the source text.
QString MainWindow::t(std::string_view value) const {
    return QString::fromStdString(translator_.text(value));
}

// Walks root and all its descendants. Each widget goes through two separate chains of type checks,
// the first for its own text, the second for placeholders, suffixes, items and headers; accessible
// names and tooltips are handled for every widget. A null root does nothing.
void MainWindow::localize_widget_tree(QWidget* root) const {
    if (root == nullptr) return;
    const auto translate = [this](const std::string& value) { return t(value); };
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    // findChildren returns only descendants, so root has to be added by hand.
    widgets.prepend(root);
    for (QWidget* widget : widgets) {
        translate_in_place(widget->accessibleName(), translate,
                           [widget](const QString& v) { widget->setAccessibleName(v); });
        translate_in_place(widget->toolTip(), translate,
                           [widget](const QString& v) { widget->setToolTip(v); });

        if (auto* label = qobject_cast<QLabel*>(widget)) {
            translate_in_place(label->text(), translate, [label](const QString& v) { label->setText(v); });
        } else if (auto* text = qobject_cast<internal::WrappedText*>(widget)) {
            translate_in_place(text->text(), translate, [text](const QString& v) { text->setText(v); });
        } else if (qobject_cast<QPushButton*>(widget) != nullptr ||
                   qobject_cast<QCheckBox*>(widget) != nullptr) {
            // Both accepted types derive from QAbstractButton, so the static cast holds. Other
            // button classes do not pass the check and keep their text.
            auto* button = static_cast<QAbstractButton*>(widget);
            translate_in_place(button->text(), translate, [button](const QString& v) { button->setText(v); });
        }

        // For line edits and text editors only the placeholder is translated; the content belongs
        // to the user.
        if (auto* line = qobject_cast<QLineEdit*>(widget)) {
            translate_in_place(line->placeholderText(), translate,
                               [line](const QString& v) { line->setPlaceholderText(v); });
        } else if (auto* editor = qobject_cast<QPlainTextEdit*>(widget)) {
            translate_in_place(editor->placeholderText(), translate,
                               [editor](const QString& v) { editor->setPlaceholderText(v); });
        } else if (auto* spin = qobject_cast<QSpinBox*>(widget)) {
            translate_in_place(spin->suffix(), translate, [spin](const QString& v) { spin->setSuffix(v); });
        } else if (auto* bar = qobject_cast<QProgressBar*>(widget)) {
            // The format is the template from which the bar derives its shown text, such as the
            // one build_summary_page sets.
            translate_in_place(bar->format(), translate, [bar](const QString& v) { bar->setFormat(v); });
        } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            // No selection slot may run; the item data stays.
            const QSignalBlocker blocker(combo);
            // Only the labels change, so select_choice still finds a row by its id in any
            // language.
            for (int i = 0; i < combo->count(); ++i) {
                translate_in_place(combo->itemText(i), translate,
                                   [combo, i](const QString& v) { combo->setItemText(i, v); });
            }
        } else if (auto* tabs = qobject_cast<QTabWidget*>(widget)) {
            for (int i = 0; i < tabs->count(); ++i) {
                translate_in_place(tabs->tabText(i), translate,
                                   [tabs, i](const QString& v) { tabs->setTabText(i, v); });
            }
        } else if (auto* table = qobject_cast<QTableWidget*>(widget)) {
            for (int column = 0; column < table->columnCount(); ++column) {
                QTableWidgetItem* header = table->horizontalHeaderItem(column);
                // A column without a header item of its own returns null. Cells are left alone, as
                // they hold data and not interface texts.
                if (header == nullptr) continue;
                translate_in_place(header->text(), translate,
                                   [header](const QString& v) { header->setText(v); });
            }
        }
    }
    // Only root's title is translated, not the titles of widgets inside it.
    translate_in_place(root->windowTitle(), translate, [root](const QString& v) { root->setWindowTitle(v); });
}

// Takes the untranslated message, since t() is applied here; connect_signals routes the hub's
// status_changed to it. The status label must exist by then.
void MainWindow::set_status(const std::string& message) {
    widgets_.status_label->setText(t(message));
}

}  // namespace tindrel::ui
