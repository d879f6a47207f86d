// The folder chooser of the exports: Qt's own dialog rather than the desktop's, so that it takes
// the window's theme and behaves alike everywhere.
#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

#include "ui/main_window.h"

namespace tindrel::ui {

std::optional<QString> MainWindow::choose_folder(const QString& title) {
    QString start = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (start.isEmpty() || !QDir(start).exists()) start = QDir::homePath();
    const QString folder = QFileDialog::getExistingDirectory(
        this, title, start, QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    if (folder.isEmpty()) return std::nullopt;
    return folder;
}

}  // namespace tindrel::ui
