#pragma once

// The widgets of the main window that its parts use, made once by the layout. The window owns
// them all through Qt's parent tree; these are plain pointers into it.

#include <map>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QShortcut;
class QSplitter;
class QTableWidget;
class QTabWidget;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace tindrel::ui {

struct WindowWidgets {
    // The dialog sidebar.
    QWidget* dialog_panel = nullptr;
    QPushButton* new_dialog_button = nullptr;
    QPushButton* recognize_button = nullptr;
    QPushButton* rename_dialog_button = nullptr;
    QPushButton* delete_dialog_button = nullptr;
    QProgressBar* media_import_progress = nullptr;
    QListWidget* dialog_list = nullptr;

    // The main pane: toolbar, meters, progress.
    QWidget* main_panel = nullptr;
    QPushButton* start_button = nullptr;
    QPushButton* pause_button = nullptr;
    QPushButton* stop_button = nullptr;
    QComboBox* model_combo = nullptr;  // hidden, in no layout: the file model
    QLabel* settings_summary_label = nullptr;
    QLabel* runtime_label = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* account_button = nullptr;
    QPushButton* settings_button = nullptr;
    QProgressBar* input_meter = nullptr;
    QProgressBar* output_meter = nullptr;
    QProgressBar* processing_progress = nullptr;
    QLabel* processing_detail_label = nullptr;

    // The tab buttons and the chat search row.
    QPushButton* chat_tab_button = nullptr;
    QPushButton* speakers_tab_button = nullptr;
    QPushButton* download_tab_button = nullptr;
    QPushButton* summary_tab_button = nullptr;
    QWidget* chat_search_widget = nullptr;
    QLineEdit* chat_search_input = nullptr;
    QLabel* chat_search_count_label = nullptr;
    QPushButton* chat_search_previous_button = nullptr;
    QPushButton* chat_search_next_button = nullptr;

    // The pages.
    QTabWidget* tabs = nullptr;
    QScrollArea* scroll_area = nullptr;
    QWidget* chat_widget = nullptr;
    QVBoxLayout* chat_layout = nullptr;
    QTableWidget* speakers_table = nullptr;
    QPushButton* rename_speaker_button = nullptr;
    QPushButton* merge_speakers_button = nullptr;
    QPushButton* delete_speaker_button = nullptr;
    QPushButton* refresh_speakers_button = nullptr;
    QLabel* export_dialog_label = nullptr;
    std::map<std::string, QCheckBox*> export_format_checkboxes;  // by format id
    QComboBox* export_time_combo = nullptr;
    QComboBox* export_speaker_combo = nullptr;
    QPushButton* export_save_button = nullptr;
    QLabel* summary_export_dialog_label = nullptr;
    std::map<std::string, QCheckBox*> summary_export_format_checkboxes;  // by format id
    QPushButton* summary_export_save_button = nullptr;
    QPushButton* prepare_summary_button = nullptr;
    QComboBox* summary_version_combo = nullptr;
    QPushButton* summary_edit_button = nullptr;
    QPushButton* summary_save_button = nullptr;
    QPushButton* summary_cancel_edit_button = nullptr;
    QProgressBar* summary_progress = nullptr;
    QPlainTextEdit* summary_text = nullptr;
    QShortcut* save_edit_shortcut = nullptr;

    QSplitter* main_splitter = nullptr;
};

// The window's timers; each fires on the window's thread.
struct WindowTimers {
    QTimer* processing_timer = nullptr;          // repeating, the processing drain
    QTimer* activity_timer = nullptr;            // repeating, the level meters
    QTimer* model_load_timer = nullptr;          // repeating while a recognition model loads
    QTimer* live_drain_watchdog = nullptr;       // single shot, a stopped recording's drain
    QTimer* sidebar_width_save_timer = nullptr;  // single shot, after a splitter drag
};

}  // namespace tindrel::ui
