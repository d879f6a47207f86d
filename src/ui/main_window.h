#pragma once

// The application's one main window: the hub of every window-side controller. Its methods live
// in one file per role (construction, signals and timers, layout and sidebar, tab buttons, theme,
// translation); all of them run on the window's thread and share the state of window_state.h.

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
#include "credentials/credential_store.h"
#include "i18n/interface_translator.h"
#include "store/transcript_repository.h"
#include "ui/app_signals.h"
#include "ui/popups/popup_types.h"
#include "ui/window_state.h"
#include "ui/window_widgets.h"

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

    // Chat.
    // Places a bubble for an utterance already in state().chat, in its sorted place (last when it
    // is not there); call once per utterance added. With `refresh_search` the search counts it.
    void append_bubble(const core::Utterance& utterance, bool refresh_search = true);
    // The chat's end in view.
    void scroll_to_bottom();
    // Empties the chat: every row and its bubble, the bubble maps, the search's matches.
    void clear_chat();
    // Rebuilds the chat for the open dialog (none while an utterance or summary is edited).
    void load_dialog_history();
    // Adds an utterance just stored for the open dialog to the transcript and places its bubble.
    void show_stored_utterance(const core::Utterance& utterance);
    // Makes `dialog_id` the open dialog and loads its history. For the tests and the window
    // benchmark, until the dialog list selects dialogs.
    void open_dialog_in_chat(std::optional<std::int64_t> dialog_id);

    // Popups. The window's own modal popups, in its theme; each returns when it is closed. Texts
    // are passed authored (Russian, or composed of Russian pieces) and translated by the popup.
    void show_info(std::string_view message);
    void show_warning(std::string_view message);
    void show_critical(std::string_view message);
    void show_message(PopupIcon icon, std::string_view message);
    // True only when "Да" was pressed; Return answers "Нет".
    bool confirm(std::string_view message);
    // The line edit's text, also when cancelled.
    PopupAnswer get_text(std::string_view label, std::string_view text = {});
    // The authored (untranslated) text of the chosen item; empty without choices.
    PopupAnswer get_item(std::string_view label, const std::vector<std::string>& choices);
    // The parts popups are built from, for popups with contents of their own.
    std::unique_ptr<QDialog> make_popup_dialog();
    QVBoxLayout* make_popup_layout(QDialog& dialog);
    internal::WrappedText* make_popup_label(std::string_view message);
    // Translates the popup, fits it to its content and runs it; the dialog's result code.
    int exec_popup(QDialog& dialog);
    void fit_popup_to_content(QDialog& dialog);

    // Dialog list. Fills the list from the store and opens `select_dialog_id` when it is listed,
    // else the first dialog; false (after a warning) when the store could not be read.
    bool load_dialogs(std::optional<std::int64_t> select_dialog_id = std::nullopt, bool load_chat = true);
    // The list and the open dialog's chat together.
    void load_history();
    // Puts the list's selection back on the open dialog (none when it is not listed).
    void restore_active_dialog_selection();
    // The slots of "Новый", "Переименовать" and "Удалить".
    void create_new_dialog();
    void rename_selected_dialog();
    void delete_selected_dialog();
    // The two lines of a dialog's row: its title, then its utterance count and latest time.
    QString dialog_label(const core::DialogSummary& dialog) const;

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

    // Chat rows.
    void connect_chat_view();
    void on_chat_scrolled(int value);
    void arrange_chat_rows();
    void reveal_chat_row(std::size_t index);
    QWidget* make_chat_row(const core::Utterance& utterance);
    void insert_chat_row(int layout_index, const core::Utterance& utterance);
    void take_chat_row(int layout_index);
    void drop_window_rows();
    QWidget* window_row(std::size_t index) const;
    void update_chat_margins();
    void relayout_chat();
    int chat_viewport_height() const;
    // Not built yet: search, summary versions and the transport controls.
    void rebuild_chat_search(bool reset_index, bool scroll);
    void scroll_to_active_chat_search_match();
    void load_summary_versions();
    void refresh_transport_state();

    // Dialog list.
    void connect_dialog_actions();
    void dialog_selection_changed(QListWidgetItem* current);
    // Runs `action`; an error it raises is logged with `what` and shown as a warning with its own
    // message. False when it raised one.
    bool run_store_action(std::string_view what, const std::function<void()>& action);
    // A long operation runs (or a sign-in): the dialog actions refuse.
    bool is_busy() const;
    // When busy: shows `refusal` and answers true.
    bool refuse_dialog_action_while_busy(std::string_view refusal);
    // The stored title; none after a store error was shown, or when the dialog is no longer stored
    // (another program deleted it: then the list and the chat were reloaded, with a message).
    std::optional<std::string> stored_dialog_title(std::int64_t dialog_id);
    // Tells the user that the open dialog has gone and reloads the list and the chat.
    void reload_after_dialog_gone();
    // run_store_action for an action on one dialog: when it fails because the dialog is no longer
    // stored, the list and chat are reloaded with a message instead of the store's error.
    bool run_dialog_action(std::string_view what, std::int64_t dialog_id,
                           const std::function<void()>& action);
    // The open dialog and its stored title for rename or delete; none after telling the user why
    // not (busy, no dialog open, a store error).
    std::optional<std::pair<std::int64_t, std::string>> open_dialog_for_action(std::string_view busy_refusal);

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
