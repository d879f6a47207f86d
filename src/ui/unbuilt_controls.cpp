// Controls whose actions this version of the window does not have yet (exports,
// summaries, the account and the settings dialog) are shown in their place
// but disabled, with a tool tip that says so. A control leaves this list when its action arrives.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "ui/main_window.h"

namespace tindrel::ui {

namespace {

constexpr std::string_view UNBUILT_CONTROL_TOOL_TIP = "Not available yet";

}  // namespace

void MainWindow::mark_unbuilt_controls() {
    std::vector<QWidget*> controls{
        widgets_.account_button,
        widgets_.settings_button,
        widgets_.export_time_combo,
        widgets_.export_speaker_combo,
        widgets_.export_save_button,
        widgets_.summary_export_save_button,
        widgets_.prepare_summary_button,
    };
    for (const auto& [format, box] : widgets_.export_format_checkboxes) controls.push_back(box);
    for (const auto& [format, box] : widgets_.summary_export_format_checkboxes) controls.push_back(box);
    for (QWidget* control : controls) {
        control->setEnabled(false);
        control->setToolTip(t(UNBUILT_CONTROL_TOOL_TIP));
    }
}

}  // namespace tindrel::ui
