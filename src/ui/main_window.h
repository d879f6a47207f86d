#pragma once

// The application's one main window: the shell (layout, tabs, theme, translation, popups, status
// line) and the holder of the window's controllers, which it builds from one WindowContext and
// wires to each other through narrow interfaces; it closes them in a fixed order. Its methods
// live in one file per role; all of them run on the window's thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QMainWindow>
#include <QString>

#include "audio/capture.h"
#include "cloud/oidc_auth_client.h"
#include "credentials/credential_store.h"
#include "i18n/interface_translator.h"
#include "store/transcript_repository.h"
#include "ui/app_signals.h"
#include "ui/context/operation_state.h"
#include "ui/context/window_context.h"
#include "ui/context/window_reload.h"
#include "ui/popups/popup_types.h"
#include "ui/summary/export_panel.h"
#include "ui/window_teardown.h"
#include "ui/window_state.h"
#include "ui/window_widgets.h"

class QCloseEvent;
class QDialog;
class QEvent;
class QLabel;
class QListWidgetItem;
class QResizeEvent;
class QVBoxLayout;
class QWidget;

namespace tindrel::ui {

namespace internal {
class WrappedText;
}

class AccountController;
class ChatPanel;
class CloudRouter;
class ModelLoadController;
class DialogListPanel;
class LevelMeters;
class LiveController;
class MediaImportController;
class ProcessingPipeline;
class SpeakersPanel;
class SummaryEngine;
class SummaryJobs;
class SummaryPanel;
class TransportControls;
class WindowJobSources;

class MainWindow : public QMainWindow,
                   public WindowPopups,
                   public StatusLine,
                   public WindowReload,
                   public FolderChooser {
    Q_OBJECT

public:
    // The window keeps both references for its lifetime. The summary settings' API keys and the
    // cloud sign-in's refresh token are kept in `credential_store` (the platform's store when
    // null). The sign-in shows its page with `browser_opener` (the desktop's URL handler when
    // empty). Built whole, not yet shown.
    MainWindow(store::TranscriptRepository& repository, audio::AudioBackend& audio_backend,
               credentials::CredentialStore* credential_store = nullptr, cloud::BrowserOpener browser_opener = {});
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
    const OperationState& operation_state() const { return operation_; }
    ChatPanel& chat_panel() { return *chat_panel_; }
    const ChatPanel& chat_panel() const { return *chat_panel_; }
    DialogListPanel& dialog_list_panel() { return *dialog_list_panel_; }
    const DialogListPanel& dialog_list_panel() const { return *dialog_list_panel_; }
    SpeakersPanel& speakers_panel() { return *speakers_panel_; }
    SummaryPanel& summary_panel() { return *summary_panel_; }
    ExportPanel& export_panel() { return *export_panel_; }
    SummaryEngine& summary_engine() { return *summary_engine_; }
    SummaryJobs& summary_jobs() { return *summary_jobs_; }
    ModelLoadController& model_load_controller() { return *model_load_controller_; }
    const ModelLoadController& model_load_controller() const { return *model_load_controller_; }
    ProcessingPipeline& processing_pipeline() { return *processing_pipeline_; }
    LevelMeters& level_meters() { return *level_meters_; }
    LiveController& live_controller() { return *live_controller_; }
    const LiveController& live_controller() const { return *live_controller_; }
    MediaImportController& media_import_controller() { return *media_import_controller_; }
    const MediaImportController& media_import_controller() const { return *media_import_controller_; }
    TransportControls& transport_controls() { return *transport_; }
    AccountController& account_controller() { return *account_controller_; }
    CloudRouter& cloud_router() { return *cloud_router_; }

    // Called before each phase of the close with its name; a test makes a phase fail with it.
    void set_teardown_fault(TeardownFault fault) { teardown_fault_ = std::move(fault); }
    // The capture stop of the close is still running after its bound: what it uses must outlive
    // the window.
    bool capture_stop_outlived_close() const;

    // An interface text in the interface language, just before it is shown.
    QString t(std::string_view value) const;
    // Translates the texts of `root` and of every widget below it, in place, once.
    void localize_widget_tree(QWidget* root) const;
    // The status line shows `message`, translated.
    void set_status(const std::string& message) override;

    // The concrete theme for the interface settings and the desktop's palette; and applies it.
    std::string resolved_theme_mode() const;
    void apply_theme();

    // Makes `dialog_id` the open dialog and loads its history. For the tests and the window
    // benchmark, until the dialog list selects dialogs.
    void open_dialog_in_chat(std::optional<std::int64_t> dialog_id);

    // WindowReload.
    void load_history() override;
    bool load_dialogs(std::optional<std::int64_t> select_dialog_id = std::nullopt, bool load_chat = true) override;
    void load_dialog_history() override;
    void load_speakers() override;
    void refresh_transport_state() override;

    // Popups. The window's own modal popups, in its theme; each returns when it is closed. Texts
    // are passed authored (Russian, or composed of Russian pieces) and translated by the popup.
    void show_info(std::string_view message) override;
    void show_warning(std::string_view message) override;
    void show_critical(std::string_view message) override;
    void show_message(PopupIcon icon, std::string_view message);
    // True only when "Да" was pressed; Return answers "Нет".
    bool confirm(std::string_view message) override;
    // The line edit's text, also when cancelled.
    PopupAnswer get_text(std::string_view label, std::string_view text = {}) override;
    // The authored (untranslated) text of the chosen item; empty without choices.
    PopupAnswer get_item(std::string_view label, const std::vector<std::string>& choices) override;
    // The parts popups are built from, for popups with contents of their own.
    std::unique_ptr<QDialog> make_popup_dialog() override;
    QVBoxLayout* make_popup_layout(QDialog& dialog) override;
    internal::WrappedText* make_popup_label(std::string_view message) override;
    // Translates the popup, fits it to its content and runs it; the dialog's result code.
    int exec_popup(QDialog& dialog) override;
    void fit_popup_to_content(QDialog& dialog);
    // FolderChooser: Qt's own folder chooser, starting in the user's documents folder.
    std::optional<QString> choose_folder(const QString& title) override;

protected:
    // Settles an open edit (the user may stay), then runs the teardown; a second close closes at once.
    void closeEvent(QCloseEvent* event) override;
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

    // The controllers, built once the widgets exist.
    void build_controllers();

    // The close's steps in their order, over the state as it is now.
    std::vector<TeardownStep> teardown_steps();
    // Stops capture on its own thread and waits for it, within a bound.
    void stop_capture_for_close();

    store::TranscriptRepository& repository_;
    audio::AudioBackend& audio_backend_;
    credentials::CredentialStore* credential_store_;
    AppSignals app_signals_;
    i18n::InterfaceTranslator translator_;
    WindowState state_;
    WindowWidgets widgets_;
    WindowTimers timers_;
    OperationState operation_;
    WindowContext context_;
    std::unique_ptr<ChatPanel> chat_panel_;
    std::unique_ptr<DialogListPanel> dialog_list_panel_;
    std::unique_ptr<SpeakersPanel> speakers_panel_;
    std::unique_ptr<SummaryPanel> summary_panel_;
    std::unique_ptr<ExportPanel> export_panel_;
    std::unique_ptr<SummaryEngine> summary_engine_;
    std::unique_ptr<SummaryJobs> summary_jobs_;
    std::unique_ptr<ModelLoadController> model_load_controller_;
    std::unique_ptr<WindowJobSources> job_sources_;
    std::unique_ptr<ProcessingPipeline> processing_pipeline_;
    std::unique_ptr<LevelMeters> level_meters_;
    std::unique_ptr<LiveController> live_controller_;
    std::unique_ptr<MediaImportController> media_import_controller_;
    std::unique_ptr<TransportControls> transport_;
    std::unique_ptr<AccountController> account_controller_;
    // Destroyed first: it refers to the controllers above, and its pool completions emit on the hub.
    std::unique_ptr<CloudRouter> cloud_router_;
    TeardownFault teardown_fault_;
    // The main pane's smallest width, set from the translated, styled texts.
    int main_panel_minimum_width_ = 0;
};

}  // namespace tindrel::ui
