// The window's theme: the style sheet of the chosen mode, and in "system" mode the desktop's
// switches between light and dark.
#include <QApplication>
#include <QEvent>
#include <QPalette>

#include "ui/main_window.h"
#include "ui/theme.h"

namespace tindrel::ui {

std::string MainWindow::resolved_theme_mode() const {
    return resolve_theme_mode(state_.settings.ui.theme_mode, QApplication::palette().color(QPalette::Window));
}

void MainWindow::apply_theme() {
    const std::string mode = resolved_theme_mode();
    ShellState& shell = state_.shell;
    if (shell.applying_theme) return;
    if (shell.applied_theme_mode == mode && !styleSheet().isEmpty()) return;
    // Setting a sheet raises palette changes of its own; they find the flag raised.
    struct Applying {
        bool& flag;
        explicit Applying(bool& raised) : flag(raised) { flag = true; }
        ~Applying() { flag = false; }
    } applying(shell.applying_theme);
    shell.applied_theme_mode = mode;
    setStyleSheet(build_style_sheet(theme_colors(mode)));
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) apply_theme();
}

// The desktop's palette changes reach the window as an application palette change, which Qt
// does not hand to changeEvent when the window's own sheet keeps its palette as it was.
bool MainWindow::event(QEvent* event) {
    const bool handled = QMainWindow::event(event);
    if (event->type() == QEvent::ApplicationPaletteChange) apply_theme();
    return handled;
}

}  // namespace tindrel::ui
