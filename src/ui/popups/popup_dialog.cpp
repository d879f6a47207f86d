// The frame every popup of the window is built on: a modal dialog over the window with its theme,
// a column layout, plain-text message labels, and the run that translates and sizes it first.
#include <algorithm>

#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QVBoxLayout>

#include "core/constants.h"
#include "ui/internal/qt_text.h"
#include "ui/internal/widget_factory.h"
#include "ui/main_window.h"
#include "ui/window_constants.h"

namespace tindrel::ui {

using internal::qt_text;

namespace {

constexpr int POPUP_MARGIN = 18;
constexpr int POPUP_SPACING = 14;

}  // namespace

std::unique_ptr<QDialog> MainWindow::make_popup_dialog() {
    auto dialog = std::make_unique<QDialog>(this);
    dialog->setWindowTitle(qt_text(core::APP_NAME));
    dialog->setModal(true);
    dialog->setMinimumWidth(POPUP_MIN_WIDTH);
    dialog->setStyleSheet(styleSheet() + qt_text(POPUP_MESSAGE_STYLE));
    return dialog;
}

QVBoxLayout* MainWindow::make_popup_layout(QDialog& dialog) {
    return internal::make_column(&dialog, POPUP_MARGIN, POPUP_SPACING);
}

QLabel* MainWindow::make_popup_label(std::string_view message) {
    // Messages carry outside texts (titles, error messages): never read as markup.
    QLabel* label = internal::make_label(nullptr, message, {}, true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

int MainWindow::exec_popup(QDialog& dialog) {
    localize_widget_tree(&dialog);
    fit_popup_to_content(dialog);
    return dialog.exec();
}

void MainWindow::fit_popup_to_content(QDialog& dialog) {
    if (QLayout* layout = dialog.layout()) layout->activate();
    dialog.adjustSize();
    const QSize hint = dialog.sizeHint();
    dialog.resize(std::max(POPUP_MIN_WIDTH, hint.width()), hint.height());
}

}  // namespace tindrel::ui
