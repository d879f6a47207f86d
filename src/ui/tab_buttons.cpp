// The four buttons that stand in for the hidden tab bar, and the mark of the current one. A tab
// change would hide an open editor: the edit is settled first, and a change the user refuses is
// rolled back.
#include <array>

#include <QPushButton>
#include <QStyle>
#include <QTabWidget>

#include "ui/chat/chat_panel.h"
#include "ui/main_window.h"

namespace tindrel::ui {

void MainWindow::refresh_tab_switch_buttons() {
    if (widgets_.tabs == nullptr) return;
    const std::array<QPushButton*, 4> buttons{widgets_.chat_tab_button, widgets_.speakers_tab_button,
                                              widgets_.download_tab_button, widgets_.summary_tab_button};
    for (int index = 0; index < static_cast<int>(buttons.size()); ++index) {
        QPushButton* button = buttons[static_cast<std::size_t>(index)];
        button->setProperty("active", index == widgets_.tabs->currentIndex());
        // The style rule of the active button takes effect only after a re-polish.
        button->style()->unpolish(button);
        button->style()->polish(button);
        button->update();
    }
}

void MainWindow::request_tab_switch(int index) {
    if (index == widgets_.tabs->currentIndex()) return;
    if (chat_panel_->edit_open() && !chat_panel_->resolve_pending_edit()) return;
    widgets_.tabs->setCurrentIndex(index);
}

void MainWindow::on_tab_changed(int index) {
    ShellState& shell = state_.shell;
    if (shell.navigation_guard_active) return;
    if (index != shell.previous_tab_index && chat_panel_->edit_open() && !chat_panel_->resolve_pending_edit()) {
        shell.navigation_guard_active = true;
        widgets_.tabs->setCurrentIndex(shell.previous_tab_index);
        shell.navigation_guard_active = false;
        refresh_tab_switch_buttons();
        return;
    }
    shell.previous_tab_index = index;
    refresh_tab_switch_buttons();
}

}  // namespace tindrel::ui
