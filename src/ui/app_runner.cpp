#include "ui/app_runner.h"

#include <QApplication>
#include <QIcon>
#include <QMainWindow>

#include "core/constants.h"
#include "core/resources.h"
#include "core/version.h"
#include "store/transcript_repository.h"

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

    // The one transcript store of the process; opening it creates or migrates the database. An
    // error here is not caught: it reaches main's caller, which logs it.
    store::TranscriptRepository repository(core::database_path());

    QMainWindow window;
    window.setWindowTitle(core::APP_NAME);
    window.resize(1100, 720);
    window.show();
    return QApplication::exec();
}

}  // namespace tindrel::ui
