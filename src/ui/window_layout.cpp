// The widget tree of the main window: the dialog sidebar and the main pane in a horizontal
// splitter. Texts are authored in Russian and translated once, at the end, by the translation
// walk; the minimum widths are then computed from the translated texts under the style sheet.
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSizePolicy>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "core/model_table.h"
#include "ui/internal/eliding_label.h"
#include "ui/internal/qt_text.h"
#include "ui/internal/widget_factory.h"
#include "ui/main_window.h"
#include "ui/window_constants.h"

namespace tindrel::ui {

using namespace internal;

namespace {

constexpr int DIALOG_PANEL_MIN_WIDTH = 300;

// A level meter: value 0, "<label>: ожидание".
QProgressBar* make_meter(QWidget* parent, std::string_view label, std::string_view object_name) {
    QProgressBar* meter = make_progress(parent, object_name, std::string(label) + ": ожидание");
    meter->setTextVisible(true);
    return meter;
}

// A toolbar label shows its whole text where there is room, and a long text is cut instead of
// widening the window; what it then shows ends in an ellipsis. The minimum of one pixel is what
// lets it shrink: a minimum of 0 counts as none, and a label's own minimum is its whole text.
// (With its size hint ignored instead, the toolbar's stretch would take every pixel and the label
// would never be seen.)
QLabel* make_toolbar_label(QWidget* parent, std::string_view text, std::string_view object_name) {
    auto* label = new ElidingLabel(qt_text(text), parent);
    label->setObjectName(qt_text(object_name));
    label->setTextFormat(Qt::PlainText);
    label->setMinimumWidth(1);
    label->setSizePolicy(QSizePolicy::Preferred, label->sizePolicy().verticalPolicy());
    return label;
}

}  // namespace

void MainWindow::build_ui() {
    auto* central = new QWidget(this);
    auto* root = new QHBoxLayout(central);
    root->setContentsMargins(16, 12, 16, 16);
    root->setSpacing(0);

    QWidget* dialog_panel = build_dialog_panel();
    QWidget* main_panel = build_main_panel();

    widgets_.save_edit_shortcut = new QShortcut(QKeySequence::Save, this);

    auto* splitter = new QSplitter(Qt::Horizontal, central);
    splitter->setObjectName("mainSplitter");
    splitter->setChildrenCollapsible(false);
    splitter->setHandleWidth(10);
    splitter->addWidget(dialog_panel);
    splitter->addWidget(main_panel);
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    widgets_.main_splitter = splitter;
    root->addWidget(splitter, 1);

    timers_.sidebar_width_save_timer = new QTimer(this);
    timers_.sidebar_width_save_timer->setSingleShot(true);
    timers_.sidebar_width_save_timer->setInterval(SIDEBAR_WIDTH_SAVE_DELAY_MS);

    setCentralWidget(central);

    load_export_settings_to_controls();
    refresh_tab_switch_buttons();
    localize_widget_tree(this);
    mark_unbuilt_controls();
    apply_theme();
    configure_splitter_sizes();
}

QWidget* MainWindow::build_dialog_panel() {
    auto* panel = new QWidget;
    panel->setObjectName("dialogPanel");
    panel->setMinimumWidth(DIALOG_PANEL_MIN_WIDTH);
    widgets_.dialog_panel = panel;

    QVBoxLayout* layout = make_column(panel, 12, 10);
    layout->addWidget(make_label(panel, "Диалоги", "sectionTitle"));
    widgets_.new_dialog_button = make_button(panel, "Новый");
    widgets_.recognize_button = make_button(panel, "Распознать");
    layout->addLayout(make_equal_row(8, {widgets_.new_dialog_button, widgets_.recognize_button}));

    widgets_.media_import_progress = make_progress(panel, "mediaImportProgress", "Распознавание: idle");
    widgets_.media_import_progress->hide();
    layout->addWidget(widgets_.media_import_progress);

    widgets_.dialog_list = new QListWidget(panel);
    widgets_.dialog_list->setObjectName("dialogList");
    widgets_.dialog_list->setSelectionMode(QAbstractItemView::SingleSelection);
    // Every row has two lines: the list need not measure thousands of rows one by one.
    widgets_.dialog_list->setUniformItemSizes(true);
    // A long title ends in an ellipsis instead of widening the rows under a horizontal scroll bar.
    widgets_.dialog_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    widgets_.dialog_list->setTextElideMode(Qt::ElideRight);
    layout->addWidget(widgets_.dialog_list, 1);

    widgets_.rename_dialog_button = make_button(panel, "Переименовать");
    widgets_.delete_dialog_button = make_button(panel, "Удалить");
    layout->addLayout(make_equal_row(8, {widgets_.rename_dialog_button, widgets_.delete_dialog_button}));
    return panel;
}

QWidget* MainWindow::build_main_panel() {
    auto* panel = new QWidget;
    panel->setObjectName("mainPanel");
    widgets_.main_panel = panel;
    QVBoxLayout* layout = make_column(panel, 0, 10);

    // Toolbar.
    auto* toolbar = new QHBoxLayout;
    toolbar->setSpacing(8);
    widgets_.start_button = make_button(panel, "● Старт", "startButton", "Start / продолжить");
    widgets_.pause_button = make_button(panel, "Ⅱ Пауза", "pauseButton", "Пауза импорта");
    widgets_.pause_button->setEnabled(false);
    widgets_.stop_button = make_button(panel, "■ Стоп", "stopButton", "Stop");
    widgets_.stop_button->setEnabled(false);

    // The file model: hidden, in no layout.
    widgets_.model_combo = new QComboBox(this);
    for (std::string_view model : core::MODEL_CHOICES) widgets_.model_combo->addItem(qt_text(model));
    widgets_.model_combo->setCurrentText(qt_text(state_.settings.transcription.model_size));
    widgets_.model_combo->hide();

    widgets_.settings_summary_label = make_toolbar_label(panel, "", "settingsSummary");
    // The model load controller fills in the runtime it resolves.
    widgets_.runtime_label = make_toolbar_label(panel, "", "runtimeLabel");
    widgets_.status_label = make_toolbar_label(panel, "Ожидание", "statusLabel");
    widgets_.account_button = make_button(panel, "Войти", "accountButton", "Войти в аккаунт");
    widgets_.account_button->setMinimumHeight(38);
    widgets_.settings_button = make_button(panel, "⚙", "settingsButton", "Настройки");
    widgets_.settings_button->setMinimumSize(46, 38);

    toolbar->addWidget(widgets_.start_button);
    toolbar->addWidget(widgets_.pause_button);
    toolbar->addWidget(widgets_.stop_button);
    toolbar->addWidget(widgets_.settings_summary_label);
    toolbar->addWidget(widgets_.runtime_label);
    toolbar->addStretch();
    toolbar->addWidget(widgets_.status_label);
    toolbar->addWidget(widgets_.account_button);
    toolbar->addWidget(widgets_.settings_button);
    layout->addLayout(toolbar);

    // Level meters.
    auto* meters = new QHBoxLayout;
    meters->setSpacing(10);
    widgets_.input_meter = make_meter(panel, "Вход", "inputMeter");
    widgets_.output_meter = make_meter(panel, "Выход", "outputMeter");
    auto* divider = new QWidget(panel);
    divider->setObjectName("meterDivider");
    divider->setFixedWidth(1);
    meters->addWidget(widgets_.input_meter, 1);
    meters->addWidget(divider);
    meters->addWidget(widgets_.output_meter, 1);
    layout->addLayout(meters);

    widgets_.processing_progress = make_progress(panel, "processingProgress", "Обработка: idle");
    widgets_.processing_progress->setTextVisible(true);
    layout->addWidget(widgets_.processing_progress);
    widgets_.processing_detail_label = make_label(panel, "", "processingDetail");
    widgets_.processing_detail_label->setWordWrap(true);
    widgets_.processing_detail_label->hide();
    layout->addWidget(widgets_.processing_detail_label);

    // Tab buttons and the chat search.
    auto* navigation = new QHBoxLayout;
    navigation->setSpacing(6);
    widgets_.chat_tab_button = make_button(panel, "Чат", "tabSwitchButton");
    widgets_.speakers_tab_button = make_button(panel, "Собеседники", "tabSwitchButton");
    widgets_.download_tab_button = make_button(panel, "Скачивание", "tabSwitchButton");
    widgets_.summary_tab_button = make_button(panel, "Саммери", "tabSwitchButton");
    for (QPushButton* button : {widgets_.chat_tab_button, widgets_.speakers_tab_button,
                                widgets_.download_tab_button, widgets_.summary_tab_button}) {
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        navigation->addWidget(button);
    }

    auto* search = new QWidget(panel);
    search->setObjectName("chatSearchWidget");
    search->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    search->setMinimumWidth(0);
    widgets_.chat_search_widget = search;
    auto* search_row = new QHBoxLayout(search);
    search_row->setContentsMargins(0, 0, 0, 0);
    search_row->setSpacing(6);
    widgets_.chat_search_input = new QLineEdit(search);
    widgets_.chat_search_input->setObjectName("chatSearchInput");
    widgets_.chat_search_input->setPlaceholderText(qt_text("Поиск в чате"));
    widgets_.chat_search_input->setMinimumWidth(0);
    widgets_.chat_search_input->setMaximumWidth(9999);
    widgets_.chat_search_input->setSizePolicy(QSizePolicy::Ignored,
                                              widgets_.chat_search_input->sizePolicy().verticalPolicy());
    widgets_.chat_search_count_label = make_label(search, "0/0", "chatSearchCount");
    widgets_.chat_search_count_label->setFixedWidth(38);
    widgets_.chat_search_count_label->setAlignment(Qt::AlignCenter);
    widgets_.chat_search_previous_button =
        make_button(search, "↑", "searchNavButton", "Предыдущее совпадение");
    widgets_.chat_search_next_button = make_button(search, "↓", "searchNavButton", "Следующее совпадение");
    for (QPushButton* button : {widgets_.chat_search_previous_button, widgets_.chat_search_next_button}) {
        button->setFixedSize(30, 30);
    }
    search_row->addWidget(widgets_.chat_search_input);
    search_row->addWidget(widgets_.chat_search_count_label);
    search_row->addWidget(widgets_.chat_search_previous_button);
    search_row->addWidget(widgets_.chat_search_next_button);
    navigation->addWidget(search, 1);
    layout->addLayout(navigation);

    // The pages, behind a hidden tab bar.
    widgets_.tabs = new QTabWidget(panel);
    widgets_.tabs->tabBar()->hide();
    widgets_.tabs->addTab(build_chat_page(), qt_text("Чат"));
    widgets_.tabs->addTab(build_speakers_page(), qt_text("Собеседники"));
    widgets_.tabs->addTab(build_download_page(), qt_text("Скачивание"));
    widgets_.tabs->addTab(build_summary_page(), qt_text("Саммери"));
    layout->addWidget(widgets_.tabs, 1);
    return panel;
}

}  // namespace tindrel::ui
