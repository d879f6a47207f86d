#pragma once

// The application's one main window: the hub of every window-side controller. Its methods live
// in one file per role (construction, signals and timers, layout and sidebar, tab buttons, theme,
// translation); all of them run on the window's thread and share the state of window_state.h.

#include <string>
#include <string_view>

#include <QMainWindow>
#include <QString>

#include "audio/capture.h"
#include "credentials/credential_store.h"
#include "i18n/interface_translator.h"
#include "store/transcript_repository.h"
#include "ui/app_signals.h"
#include "ui/window_state.h"
#include "ui/window_widgets.h"

class QEvent;
class QResizeEvent;
class QWidget;

namespace tindrel::ui {

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // The window keeps both references for its lifetime. The summary settings' API keys come from
    // `credential_store` (the platform's store when null). Built whole, not yet shown.
    MainWindow(store::TranscriptRepository& repository, audio::AudioBackend& audio_backend,
               credentials::CredentialStore* credential_store = nullptr);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    store::TranscriptRepository& repository() { return repository_; }
    audio::AudioBackend& audio_backend() { return audio_backend_; }
    AppSignals& app_signals() { return app_signals_; }
    const WindowState& state() const { return state_; }
    const WindowWidgets& widgets() const { return widgets_; }
    const WindowTimers& timers() const { return timers_; }
    const i18n::InterfaceTranslator& translator() const { return translator_; }

    // An interface text in the interface language, just before it is shown.
    QString t(std::string_view value) const;
    // Translates the texts of `root` and of every widget below it, in place, once.
    void localize_widget_tree(QWidget* root) const;
    // The status line shows `message`, translated.
    void set_status(const std::string& message);

    // The concrete theme for the interface settings and the desktop's palette; and applies it.
    std::string resolved_theme_mode() const;
    void apply_theme();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    // Layout.
    void build_ui();
    QWidget* build_dialog_panel();
    QWidget* build_main_panel();
    QWidget* build_chat_page();
    QWidget* build_speakers_page();
    QWidget* build_download_page();
    QWidget* build_summary_page();
    void load_export_settings_to_controls();
    void mark_unbuilt_controls();

    // Sidebar width.
    void configure_splitter_sizes();
    void restore_sidebar_width();
    void schedule_sidebar_width_save();
    void persist_sidebar_width();

    // Tabs.
    void refresh_tab_switch_buttons();
    void request_tab_switch(int index);
    void on_tab_changed(int index);

    // Hub and timers.
    void connect_signals();

    store::TranscriptRepository& repository_;
    audio::AudioBackend& audio_backend_;
    credentials::CredentialStore* credential_store_;
    AppSignals app_signals_;
    i18n::InterfaceTranslator translator_;
    WindowState state_;
    WindowWidgets widgets_;
    WindowTimers timers_;
    // The main pane's smallest width, set from the translated, styled texts.
    int main_panel_minimum_width_ = 0;
};

}  // namespace tindrel::ui
