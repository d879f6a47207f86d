// The dialog sidebar keeps its width across window resizes and across runs: the width the user
// dragged it to is saved in the interface settings 250 ms after the drag stops, and restored
// within what fits whenever the window is laid out or resized.
#include <algorithm>
#include <exception>
#include <string>

#include <QLabel>
#include <QList>
#include <QPushButton>
#include <QResizeEvent>
#include <QSplitter>
#include <QTimer>

#include "core/logging.h"
#include "settings/settings_values.h"
#include "ui/main_window.h"

namespace tindrel::ui {

namespace {

constexpr int SEARCH_ROW_EXTRA_WIDTH = 18;
constexpr int MAIN_PANEL_EXTRA_WIDTH = 24;

}  // namespace

void MainWindow::configure_splitter_sizes() {
    const int search_fixed = widgets_.chat_search_count_label->width() +
                             widgets_.chat_search_previous_button->width() +
                             widgets_.chat_search_next_button->width() + SEARCH_ROW_EXTRA_WIDTH;
    widgets_.chat_search_widget->setMinimumWidth(search_fixed);

    int tab_buttons = 0;
    for (const QPushButton* button : {widgets_.chat_tab_button, widgets_.speakers_tab_button,
                                      widgets_.download_tab_button, widgets_.summary_tab_button}) {
        tab_buttons += std::max(button->minimumWidth(), button->sizeHint().width());
    }
    widgets_.main_panel->setMinimumWidth(tab_buttons + search_fixed + MAIN_PANEL_EXTRA_WIDTH);

    restore_sidebar_width();
    // The splitter has its real width only once the window is laid out.
    QTimer::singleShot(0, this, [this] { restore_sidebar_width(); });
}

void MainWindow::restore_sidebar_width() {
    QSplitter* splitter = widgets_.main_splitter;
    const int available = splitter->width() - splitter->handleWidth();
    if (available <= 0) return;
    const int largest =
        std::max(settings::MIN_DIALOG_SIDEBAR_WIDTH, available - widgets_.main_panel->minimumWidth());
    const int sidebar = std::min(state_.shell.desired_sidebar_width, largest);
    const int main_pane = std::max(1, available - sidebar);
    // Not a user's drag.
    state_.shell.restoring_sidebar_width = true;
    splitter->setSizes({sidebar, main_pane});
    state_.shell.restoring_sidebar_width = false;
}

void MainWindow::schedule_sidebar_width_save() {
    if (state_.shell.restoring_sidebar_width) return;
    const QList<int> sizes = widgets_.main_splitter->sizes();
    if (!sizes.isEmpty()) {
        state_.shell.desired_sidebar_width = std::max(settings::MIN_DIALOG_SIDEBAR_WIDTH, sizes.front());
    }
    timers_.sidebar_width_save_timer->start();
}

void MainWindow::persist_sidebar_width() {
    if (state_.shell.desired_sidebar_width == state_.settings.ui.dialog_sidebar_width) return;
    settings::UiSettings updated = state_.settings.ui;
    updated.dialog_sidebar_width = state_.shell.desired_sidebar_width;
    state_.settings.ui = updated.normalized();
    try {
        settings::save_ui_settings(state_.settings.ui);
    } catch (const std::exception&) {
        // The next drag tries again.
        core::log_quietly(spdlog::level::warn, "failed to persist dialog sidebar width\n" +
                                                   core::exception_trace(std::current_exception()));
    }
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    if (widgets_.main_splitter != nullptr) QTimer::singleShot(0, this, [this] { restore_sidebar_width(); });
}

}  // namespace tindrel::ui
