// Steps of the chat's history load that belong to parts of the window not built yet: the chat
// search, the summary versions and the transport controls. Each does nothing until its part
// replaces it.
#include "ui/main_window.h"

namespace tindrel::ui {

void MainWindow::rebuild_chat_search(bool /*reset_index*/, bool /*scroll*/) {}

void MainWindow::load_summary_versions() {}

void MainWindow::refresh_transport_state() {}

}  // namespace tindrel::ui
