#include "ui/app_runner.h"

#include <QApplication>
#include <QIcon>
#include <QMainWindow>

#include "core/constants.h"
#include "core/resources.h"
#include "core/version.h"

namespace tindrel::ui {

namespace {

constexpr const char* DESKTOP_FILE_NAME = "tindrel";

// The shipped icon, when it exists and decodes; a missing or broken file leaves Qt's default.
void apply_window_icon() {
    const QIcon icon(QString::fromStdString(core::app_icon_path().string()));
    if (!icon.isNull() && !icon.availableSizes().isEmpty()) QApplication::setWindowIcon(icon);
}

}  // namespace

// `argc` outlives the application object: Qt keeps a reference to it.
int run(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(core::APP_NAME);
    QApplication::setApplicationDisplayName(core::APP_NAME);
    QApplication::setOrganizationName(core::APP_NAME);
    QApplication::setApplicationVersion(QString::fromStdString(core::app_version()));
    QGuiApplication::setDesktopFileName(DESKTOP_FILE_NAME);
    apply_window_icon();

    // TRANSCRIPT STORE: create the one transcript store over core::database_path() here, and the
    // platform's audio backend beside it; the main window is then built over both. An error while
    // building them is not caught: it reaches main's caller and the terminate hook logs it.

    QMainWindow window;
    window.setWindowTitle(core::APP_NAME);
    window.resize(1100, 720);
    window.show();
    return QApplication::exec();
}

}  // namespace tindrel::ui
