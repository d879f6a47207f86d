#include "ui/app_runner.h"

#include <QApplication>
#include <QMainWindow>

#include "core/constants.h"
#include "core/version.h"

namespace tindrel::ui {

int run(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(core::APP_NAME);
    QApplication::setApplicationDisplayName(core::APP_NAME);
    QApplication::setOrganizationName(core::APP_NAME);
    QApplication::setApplicationVersion(QString::fromStdString(core::app_version()));
    QGuiApplication::setDesktopFileName("tindrel");
    QMainWindow window;
    window.setWindowTitle(core::APP_NAME);
    window.resize(1100, 720);
    window.show();
    return QApplication::exec();
}

}  // namespace tindrel::ui
