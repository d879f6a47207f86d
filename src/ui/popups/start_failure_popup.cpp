/*
 * Tells the user in a popup that the program could not start, without needing a main window. The
 * noexcept entry runs the work in a try block and turns an exception into a log line. On a
 * platform with a screen, the settings give language and theme, the popup is put together from the
 * shared frame functions, and exec blocks until it is closed. A QApplication must exist by then,
 * since the platform name and the palette are read from it.
 */
#include "ui/popups/start_failure_popup.h"

#include <exception>
#include <string>

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/logging.h"
#include "i18n/interface_language.h"
#include "i18n/interface_translator.h"
#include "settings/settings_io.h"
#include "ui/internal/wrapped_text.h"
#include "ui/popups/popup_frame.h"
#include "ui/theme.h"

namespace tindrel::ui {

namespace {

constexpr std::string_view HEADING = "Не удалось запустить Tindrel.";
constexpr std::string_view DATA_DIR_PREFIX = "Папка данных: ";
constexpr std::string_view NEXT_STEP = "Устраните причину и запустите программу снова.";
constexpr std::string_view OK_TEXT = "OK";

// Platforms without a screen: nobody could see or answer a popup there.
bool has_screen() {
    // Only these two names count as screenless; any other platform name goes on to open the popup.
    const QString platform = QGuiApplication::platformName();
    return platform != QStringLiteral("offscreen") && platform != QStringLiteral("minimal");
}

void show(std::string_view message, const std::filesystem::path& data_dir) {
    if (!has_screen()) {
        core::log_quietly(spdlog::level::info, "the start-up failure is not shown: the platform has no screen");
        return;
    }
    // The window is not there, so its settings are read here; an unreadable file gives the defaults.
    const settings::UiSettings ui = settings::load_ui_settings();
    const i18n::InterfaceTranslator translator(i18n::resolve_interface_language(ui.language_mode));
    const std::string mode =
        resolve_theme_mode(ui.theme_mode, QApplication::palette().color(QPalette::Window));

    // There is no window to take a style sheet from, so it is built here from the theme's colours.
    const std::unique_ptr<QDialog> dialog =
        popups::make_frame(nullptr, build_style_sheet(theme_colors(mode)));
    QVBoxLayout* layout = popups::make_layout(*dialog);
    layout->addWidget(popups::make_message_label(translator.text(HEADING)));
    // The store's own words: not translated, so no fragment of another text lands in them.
    layout->addWidget(popups::make_message_label(message), 1);
    // Only the prefix goes through the translator; the path is appended afterwards and stays as it
    // is.
    layout->addWidget(popups::make_message_label(translator.text(DATA_DIR_PREFIX) + data_dir.string()));
    layout->addWidget(popups::make_message_label(translator.text(NEXT_STEP)));
    QDialogButtonBox* box =
        popups::add_buttons(*dialog, *layout, {{QDialogButtonBox::Ok, translator.text(OK_TEXT)}});
    box->button(QDialogButtonBox::Ok)->setDefault(true);
    // MainWindow::exec_popup translates and fits the window's popups. Here each text is translated
    // as it is added, and the fitting has to come after the last widget.
    popups::fit_to_content(*dialog);
    // Logged before exec, which blocks, so the line is written while the popup is still open.
    core::log_quietly(spdlog::level::info, "the start-up failure is shown in a popup");
    dialog->exec();
}

}  // namespace

void show_start_failure(std::string_view message, const std::filesystem::path& data_dir) noexcept {
    try {
        show(message, data_dir);
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err,
                          std::string("the start-up failure could not be shown: ") + error.what());
    } catch (...) {
        // Without this branch an exception not derived from std::exception would leave a noexcept
        // function and end the program through std::terminate.
        core::log_quietly(spdlog::level::err, "the start-up failure could not be shown");
    }
}

}  // namespace tindrel::ui
