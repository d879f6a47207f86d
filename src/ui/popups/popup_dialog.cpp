// The window's popups on the common frame: over the window, in its current style sheet, translated
// and sized before they run.
#include <QDialog>
#include <QVBoxLayout>

#include "ui/internal/wrapped_text.h"
#include "ui/main_window.h"
#include "ui/popups/popup_frame.h"

namespace tindrel::ui {

std::unique_ptr<QDialog> MainWindow::make_popup_dialog() {
    return popups::make_frame(this, styleSheet());
}

QVBoxLayout* MainWindow::make_popup_layout(QDialog& dialog) {
    return popups::make_layout(dialog);
}

internal::WrappedText* MainWindow::make_popup_label(std::string_view message) {
    return popups::make_message_label(message);
}

int MainWindow::exec_popup(QDialog& dialog) {
    localize_widget_tree(&dialog);
    fit_popup_to_content(dialog);
    return dialog.exec();
}

void MainWindow::fit_popup_to_content(QDialog& dialog) {
    popups::fit_to_content(dialog);
}

}  // namespace tindrel::ui
