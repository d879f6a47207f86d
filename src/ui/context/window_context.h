#pragma once

// What every controller of the window is built from: the store, the interface language, the
// settings records, the popups, the status line and the signal hub. The controllers reach the
// window only through it (and through the narrow interfaces of their peers), never the window
// class itself.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include "i18n/interface_translator.h"
#include "settings/settings_io.h"
#include "store/transcript_repository.h"
#include "ui/app_signals.h"
#include "ui/popups/popup_types.h"

class QDialog;
class QVBoxLayout;

namespace tindrel::ui {

namespace internal {
class WrappedText;
}

// The window's own modal popups, in its theme; each returns when it is closed. Texts are passed
// authored (Russian, or composed of Russian pieces) and translated by the popup.
class WindowPopups {
public:
    virtual ~WindowPopups() = default;
    virtual void show_info(std::string_view message) = 0;
    virtual void show_warning(std::string_view message) = 0;
    virtual void show_critical(std::string_view message) = 0;
    // True only when "Да" was pressed; Return answers "Нет".
    virtual bool confirm(std::string_view message) = 0;
    // The line edit's text, also when cancelled.
    virtual PopupAnswer get_text(std::string_view label, std::string_view text = {}) = 0;
    // The authored (untranslated) text of the chosen item; empty without choices.
    virtual PopupAnswer get_item(std::string_view label, const std::vector<std::string>& choices) = 0;
    // The parts popups are built from, for popups with contents of their own.
    virtual std::unique_ptr<QDialog> make_popup_dialog() = 0;
    virtual QVBoxLayout* make_popup_layout(QDialog& dialog) = 0;
    virtual internal::WrappedText* make_popup_label(std::string_view message) = 0;
    // Translates the popup, fits it to its content and runs it; the dialog's result code.
    virtual int exec_popup(QDialog& dialog) = 0;
};

// The status line at the top of the window.
class StatusLine {
public:
    virtual ~StatusLine() = default;
    // Shows `message`, translated.
    virtual void set_status(const std::string& message) = 0;
};

class WindowContext {
public:
    WindowContext(store::TranscriptRepository& repository, const i18n::InterfaceTranslator& translator,
                  settings::LoadedSettings& settings, WindowPopups& popups, StatusLine& status_line,
                  AppSignals& app_signals, const std::atomic<bool>& closing)
        : repository(repository),
          translator(translator),
          settings(settings),
          popups(popups),
          status_line(status_line),
          app_signals(app_signals),
          closing(closing) {}

    // An interface text in the interface language, just before it is shown.
    QString t(std::string_view value) const { return QString::fromStdString(translator.text(value)); }
    // Runs `action`; an error it raises is logged with `what` (never with the texts it carries) and
    // shown as a warning with its own message. False when it raised one.
    bool run_store_action(std::string_view what, const std::function<void()>& action) const;

    store::TranscriptRepository& repository;
    const i18n::InterfaceTranslator& translator;
    settings::LoadedSettings& settings;
    WindowPopups& popups;
    StatusLine& status_line;
    AppSignals& app_signals;
    // Set once the window has begun to close.
    const std::atomic<bool>& closing;
};

}  // namespace tindrel::ui
