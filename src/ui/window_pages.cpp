// The four pages behind the tab buttons: chat, speakers, download (exports) and summary.
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStringList>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/export_choices.h"
#include "ui/internal/qt_text.h"
#include "ui/internal/widget_factory.h"
#include "ui/main_window.h"

namespace tindrel::ui {

using namespace internal;

namespace {

// Divides the running index in add_format_boxes, so it must stay above zero.
constexpr int FORMATS_PER_ROW = 3;

// One check box per export format, three to a row, keyed by format id.
std::map<std::string, QCheckBox*> add_format_boxes(QWidget* parent, QVBoxLayout* layout,
                                                   std::string_view object_name) {
    // Ordered by id, so walking the map does not give the order on screen; that order is the one
    // of EXPORT_FORMAT_CHOICES.
    std::map<std::string, QCheckBox*> boxes;
    auto* rows = new QVBoxLayout;
    rows->setSpacing(8);
    QHBoxLayout* row = nullptr;
    for (std::size_t i = 0; i < EXPORT_FORMAT_CHOICES.size(); ++i) {
        // Indexes 0, 3, 6 and so on open a new row: seven formats would give rows of three, three
        // and one.
        if (i % FORMATS_PER_ROW == 0) {
            // The row just filled gets its closing stretch when the next one opens; at index 0
            // there is none yet.
            if (row != nullptr) row->addStretch();
            row = new QHBoxLayout;
            row->setSpacing(10);
            rows->addLayout(row);
        }
        const auto& [id, label] = EXPORT_FORMAT_CHOICES[i];
        auto* box = new QCheckBox(qt_text(label), parent);
        // All boxes of one group share this object name, so it can select the group but not tell
        // its boxes apart; the map's id does that.
        box->setObjectName(qt_text(object_name));
        row->addWidget(box, 1);
        // Ids must be unique: emplace keeps the first box of a repeated id, and a second would be
        // shown without being reachable through the map.
        boxes.emplace(std::string(id), box);
    }
    // No later row closes the last one, full or not, so it is closed here. The pointer stays null
    // when there are no formats.
    if (row != nullptr) row->addStretch();
    layout->addLayout(rows);
    return boxes;
}

// N is deduced from the array, so choice lists of different lengths share this code. The label is
// what the user sees; the id goes in as item data, which is what select_choice searches.
template <std::size_t N>
void fill_choices(QComboBox* combo, const std::array<ExportChoice, N>& choices) {
    for (const auto& [id, label] : choices) combo->addItem(qt_text(label), qt_text(id));
}

// The stretch in front takes the spare width and pushes the widget to the right edge. The returned
// row has no parent; the caller hands it over by adding it to a layout.
QHBoxLayout* right_aligned(QWidget* widget) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(widget);
    return row;
}

// Sets every box, not just the listed ones: with boxes a, b and c and formats {b}, a and c are
// unticked. A listed format that has no box is ignored. Signals are blocked box by box, so loading
// settings does not look like a click to a connected slot.
void tick_formats(const std::map<std::string, QCheckBox*>& boxes, const std::vector<std::string>& formats) {
    for (const auto& [id, box] : boxes) {
        const QSignalBlocker blocker(box);
        box->setChecked(std::find(formats.begin(), formats.end(), id) != formats.end());
    }
}

// The row whose data is `id`, else the first.
void select_choice(QComboBox* combo, std::string_view id) {
    const QSignalBlocker blocker(combo);
    // findData gives -1 when no row carries the id, for example a stored value that is no longer
    // offered; the first row is then taken, so a filled combo is not left without a selection.
    const int index = combo->findData(qt_text(id));
    combo->setCurrentIndex(index >= 0 ? index : 0);
}

}  // namespace

// The scroll area stretches over the whole page, and its inner widget follows the viewport's width
// because the area is resizable.
QWidget* MainWindow::build_chat_page() {
    auto* page = new QWidget;
    QVBoxLayout* layout = make_column(page, 0, 10);

    widgets_.scroll_area = new QScrollArea(page);
    widgets_.scroll_area->setObjectName("chatScroll");
    widgets_.scroll_area->setWidgetResizable(true);
    widgets_.chat_widget = new QWidget;
    widgets_.chat_widget->setObjectName("chatWidget");
    widgets_.chat_layout = make_column(widgets_.chat_widget, 8, 8);
    // Takes the free height below the messages. Widgets inserted before it stay packed at the top;
    // one appended after it would be pushed towards the bottom.
    widgets_.chat_layout->addStretch();
    // Hands the inner widget, created without a parent, to the scroll area, which owns it from
    // here on.
    widgets_.scroll_area->setWidget(widgets_.chat_widget);
    layout->addWidget(widgets_.scroll_area, 1);
    return page;
}

// Starts with no rows and only builds the controls; nothing is connected or filled in here.
QWidget* MainWindow::build_speakers_page() {
    auto* page = new QWidget;
    QVBoxLayout* layout = make_column(page, 8, 8);

    auto* table = new QTableWidget(0, 5, page);
    // One label per column: the five names must match the column count given to the constructor.
    // They become header items, which localize_widget_tree translates later.
    table->setHorizontalHeaderLabels(
        {qt_text("ID"), qt_text("Имя"), qt_text("Основной"), qt_text("Фразы"), qt_text("Voiceprints")});
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // A click toggles a row; no modifier key needed.
    table->setSelectionMode(QAbstractItemView::MultiSelection);
    // Stops the user from typing into a cell; code can still set the cell texts.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The header spans the table's width instead of ending in a bare strip.
    table->horizontalHeader()->setStretchLastSection(true);
    widgets_.speakers_table = table;
    layout->addWidget(table, 1);

    auto* buttons = new QHBoxLayout;
    widgets_.rename_speaker_button = make_button(page, "Переименовать");
    widgets_.merge_speakers_button = make_button(page, "Объединить");
    widgets_.delete_speaker_button = make_button(page, "Удалить метки");
    widgets_.refresh_speakers_button = make_button(page, "Обновить");
    for (QPushButton* button : {widgets_.rename_speaker_button, widgets_.merge_speakers_button,
                                widgets_.delete_speaker_button, widgets_.refresh_speakers_button}) {
        buttons->addWidget(button);
    }
    buttons->addStretch();
    layout->addLayout(buttons);
    return page;
}

// The page is the scroll area itself, not a widget around it. It holds two separate sections, chat
// and summary, each with its own format boxes and save button; only the chat section has the time
// and speaker choices. No box is ticked here: load_export_settings_to_controls brings in the
// stored choices afterwards.
QWidget* MainWindow::build_download_page() {
    auto* scroll = new QScrollArea;
    scroll->setObjectName("downloadScroll");
    scroll->setWidgetResizable(true);
    // Content wider than the viewport is cut off rather than scrolled to, so new controls here
    // have to fit a narrow window.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    content->setObjectName("downloadContent");
    QVBoxLayout* layout = make_column(content, 8, 14);

    layout->addWidget(make_label(content, "Скачивание чата", "sectionTitle"));
    widgets_.export_dialog_label = make_label(content, "Выберите диалог для экспорта", "settingsHint", true);
    layout->addWidget(widgets_.export_dialog_label);
    layout->addWidget(make_label(content, "Форматы", "settingsSummary"));
    widgets_.export_format_checkboxes = add_format_boxes(content, layout, "exportFormatCheck");

    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignLeft);
    form->setFormAlignment(Qt::AlignTop);
    form->setHorizontalSpacing(18);
    form->setVerticalSpacing(12);
    widgets_.export_time_combo = new QComboBox(content);
    fill_choices(widgets_.export_time_combo, EXPORT_TIME_CHOICES);
    widgets_.export_speaker_combo = new QComboBox(content);
    fill_choices(widgets_.export_speaker_combo, EXPORT_SPEAKER_CHOICES);
    form->addRow(make_label(content, "Время"), widgets_.export_time_combo);
    form->addRow(make_label(content, "Собеседник"), widgets_.export_speaker_combo);
    layout->addLayout(form);
    layout->addWidget(
        make_label(content, "Строка экспорта: дата время / собеседник / текст", "settingsHint", true));
    widgets_.export_save_button =
        make_button(content, "Скачать", "exportButton", "Сохранить выбранный диалог");
    layout->addLayout(right_aligned(widgets_.export_save_button));

    layout->addWidget(make_label(content, "Скачивание саммери", "sectionTitle"));
    widgets_.summary_export_dialog_label =
        make_label(content, "Выберите сохранённую версию саммери", "settingsHint", true);
    layout->addWidget(widgets_.summary_export_dialog_label);
    layout->addWidget(make_label(content, "Форматы саммери", "settingsSummary"));
    // The same formats as above under another object name and in a second map, so the two sets of
    // ticks stay independent.
    widgets_.summary_export_format_checkboxes = add_format_boxes(content, layout, "summaryExportFormatCheck");
    widgets_.summary_export_save_button =
        make_button(content, "Скачать саммери", "summaryExportButton", "Сохранить выбранную версию саммери");
    layout->addLayout(right_aligned(widgets_.summary_export_save_button));
    // Keeps both sections at the top when the window is taller than the content.
    layout->addStretch();

    scroll->setWidget(content);
    return scroll;
}

// Builds the page in its reading state: the edit button visible, save and cancel hidden, the text
// read-only. Code that switches to editing has to change all of these together.
QWidget* MainWindow::build_summary_page() {
    auto* page = new QWidget;
    QVBoxLayout* layout = make_column(page, 8, 10);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    widgets_.prepare_summary_button = make_button(page, "Подготовить саммери", "summaryButton",
                                                  "Собрать структурное саммери текущего диалога");
    widgets_.summary_version_combo = new QComboBox(page);
    widgets_.summary_version_combo->setObjectName("summaryVersionCombo");
    widgets_.summary_version_combo->setMinimumWidth(0);
    // Only the horizontal policy changes; the vertical one is read back from the combo. With the
    // stretch of 1 in the row, the combo takes the width the buttons leave.
    widgets_.summary_version_combo->setSizePolicy(
        QSizePolicy::Expanding, widgets_.summary_version_combo->sizePolicy().verticalPolicy());
    widgets_.summary_edit_button = make_button(page, "✎", "summaryEditButton", "Редактировать саммери");
    // The button shows only a symbol, so assistive tools need a name in words. The same holds for
    // the save and cancel buttons below.
    widgets_.summary_edit_button->setAccessibleName(qt_text("Редактировать саммери"));
    widgets_.summary_save_button = make_button(page, "💾", "summarySaveButton", "Сохранить · Ctrl+S");
    widgets_.summary_save_button->setAccessibleName(qt_text("Сохранить саммери"));
    widgets_.summary_cancel_edit_button =
        make_button(page, "×", "summaryCancelEditButton", "Выйти из редактирования");
    widgets_.summary_cancel_edit_button->setAccessibleName(qt_text("Выйти из редактирования"));
    for (QPushButton* button :
         {widgets_.summary_edit_button, widgets_.summary_save_button, widgets_.summary_cancel_edit_button}) {
        button->setFixedSize(38, 36);
    }
    // Hidden widgets take no room in the row, so the combo widens into their place until they are
    // shown.
    widgets_.summary_save_button->hide();
    widgets_.summary_cancel_edit_button->hide();
    row->addWidget(widgets_.prepare_summary_button);
    row->addWidget(widgets_.summary_version_combo, 1);
    row->addWidget(widgets_.summary_edit_button);
    row->addWidget(widgets_.summary_save_button);
    row->addWidget(widgets_.summary_cancel_edit_button);
    layout->addLayout(row);

    widgets_.summary_progress = make_progress(page, "summaryProgress", "Саммери: idle");
    layout->addWidget(widgets_.summary_progress);

    widgets_.summary_text = new QPlainTextEdit(page);
    widgets_.summary_text->setObjectName("summaryText");
    widgets_.summary_text->setReadOnly(true);
    widgets_.summary_text->setPlaceholderText(qt_text("Здесь появится саммери выбранного диалога"));
    layout->addWidget(widgets_.summary_text, 1);
    return page;
}

// Needs build_download_page to have run, since it uses the combos without a null check. It reads
// normalized copies and leaves the stored settings as they are; the helpers block signals, so
// filling the controls triggers no change handler.
void MainWindow::load_export_settings_to_controls() {
    const settings::ChatExportSettings chat = state_.settings.chat_export.normalized();
    // The single format and the list are both passed on, and the boxes follow the one list that
    // comes back. The summary part below does the same.
    tick_formats(widgets_.export_format_checkboxes,
                 settings::normalize_export_formats(chat.export_format, chat.export_formats));
    select_choice(widgets_.export_time_combo, chat.time_format);
    select_choice(widgets_.export_speaker_combo, chat.speaker_mode);
    const settings::SummaryExportSettings summary = state_.settings.summary_export.normalized();
    tick_formats(widgets_.summary_export_format_checkboxes,
                 settings::normalize_export_formats(summary.export_format, summary.export_formats));
}

}  // namespace tindrel::ui
