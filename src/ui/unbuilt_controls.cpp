// Controls whose actions this version of the window does not have yet (the settings dialog) are
// shown in their place
// but disabled, with a tool tip that says so. A control leaves this list when its action arrives.
#include <QLineEdit>
#include <QPushButton>

#include "ui/main_window.h"

namespace tindrel::ui {

namespace {

constexpr std::string_view UNBUILT_CONTROL_TOOL_TIP = "Not available yet";

}  // namespace

void MainWindow::mark_unbuilt_controls() {
    std::vector<QWidget*> controls{
        widgets_.settings_button,
    };
    for (QWidget* control : controls) {
        control->setEnabled(false);
        control->setToolTip(t(UNBUILT_CONTROL_TOOL_TIP));
    }
}

}  // namespace tindrel::ui
