#include "ui/app_runner.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QApplication>
#include <QIcon>

#include "audio/capture.h"
#include "core/constants.h"
#include "core/exception_text.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/resources.h"
#include "core/version.h"
#include "selftest/qt_messages.h"
#include "store/transcript_repository.h"
#include "ui/chat/open_dialog_benchmark.h"
#include "ui/close_services_benchmark.h"
#include "ui/main_window.h"
#include "ui/popups/start_failure_popup.h"
#include "ui/processing/media_import_benchmark.h"

namespace tindrel::ui {

namespace {

constexpr const char* DESKTOP_FILE_NAME = "tindrel";
// Messages kept to explain a fatal one that follows them (Qt names the display it could not open
// in a warning, then gives up in a fatal message that names only the plugin).
constexpr std::size_t REASONS_KEPT = 4;

// The shipped icon, when it exists and decodes; a missing or broken file leaves Qt's default.
void apply_window_icon() {
    const QIcon icon(QString::fromStdString(core::app_icon_path().string()));
    if (!icon.isNull() && !icon.availableSizes().isEmpty()) QApplication::setWindowIcon(icon);
}

// While the window runs, Qt's messages go to the program log instead of standard error. Qt ends
// the process after a fatal message (no display to open, no platform plugin that loads): that
// becomes a CRITICAL record, one "tindrel: error: ..." line and status 1, not an abort.
class QtMessageRouting {
public:
    QtMessageRouting() : previous_(qInstallMessageHandler(&QtMessageRouting::route)) {}
    ~QtMessageRouting() { qInstallMessageHandler(previous_); }
    QtMessageRouting(const QtMessageRouting&) = delete;
    QtMessageRouting& operator=(const QtMessageRouting&) = delete;

private:
    static void route(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        const std::string text = selftest::qt_message_line(context, message);
        if (type == QtFatalMsg) end_process(text);
        if (type != QtDebugMsg) remember(text);
        core::log_quietly(selftest::qt_message_level(type), "qt message: " + text);
    }

    static void remember(const std::string& text) {
        std::lock_guard lock(reasons_mutex());
        auto& kept = reasons();
        kept.push_back(text);
        if (kept.size() > REASONS_KEPT) kept.pop_front();
    }

    [[noreturn]] static void end_process(const std::string& fatal) {
        std::string why;
        {
            std::lock_guard lock(reasons_mutex());
            for (const std::string& reason : reasons()) why += reason + "; ";
        }
        why += fatal;
        // Without a log, standard error below still tells.
        core::log_quietly(spdlog::level::critical, "Qt cannot go on, the window ends: " + why);
        std::fprintf(stderr, "%s: error: Qt cannot go on: %s\n", core::APP_ID, why.c_str());
        std::fflush(stderr);
        // Qt would abort next (a core dump for a display that is missing). SQLite keeps every
        // committed write through an abrupt end, so ending here loses nothing an abort would keep.
        std::_Exit(EXIT_FAILURE);
    }

    static std::mutex& reasons_mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::deque<std::string>& reasons() {
        static std::deque<std::string> kept;
        return kept;
    }

    QtMessageHandler previous_;
};

}  // namespace

int run(int argc, char** argv) {
    const QtMessageRouting routing;
    // Qt keeps a reference to the count: it outlives the application object.
    static int qt_argc = argc > 0 ? 1 : 0;
    QApplication app(qt_argc, argv);
    QApplication::setApplicationName(core::APP_NAME);
    QApplication::setApplicationDisplayName(core::APP_NAME);
    QApplication::setOrganizationName(core::APP_NAME);
    QApplication::setApplicationVersion(QString::fromStdString(core::app_version()));
    QGuiApplication::setDesktopFileName(DESKTOP_FILE_NAME);
    apply_window_icon();

    // The one transcript store of the process (opening it creates or migrates the database), the
    // audio backend and the window. A failure to build them is shown in a popup, since a user who
    // started the program from the desktop sees no standard error, and then goes on to main's
    // caller, which logs it and ends with status 1.
    std::optional<store::TranscriptRepository> repository;
    std::unique_ptr<audio::AudioBackend> audio_backend;
    std::unique_ptr<MainWindow> window;
    try {
        repository.emplace(core::database_path());
        audio_backend = audio::create_audio_backend();
        window = std::make_unique<MainWindow>(*repository, *audio_backend);
    } catch (...) {
        show_start_failure(core::exception_message(std::current_exception()), core::data_dir());
        throw;
    }
    window->show();
    install_open_dialog_benchmark(*window);
    install_close_services_benchmark(*window);
    install_media_import_benchmark(*window);
    // The loop's status is the process's.
    const int status = QApplication::exec();
    if (window->capture_stop_outlived_close()) {
        // The close gave up on a capture stop that hangs: the thread still uses the backend, so
        // the backend outlives the process's end instead of being destroyed under it.
        static_cast<void>(audio_backend.release());
    }
    return status;
}

}  // namespace tindrel::ui
