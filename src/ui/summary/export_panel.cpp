/*
 * Keeps the export choices for chats and summaries in step between the window's controls and the
 * settings, and decides which export controls can be used. A changed checkbox or combo is read
 * back as a normalized settings record, put into the shared settings, then saved, and a refresh of
 * the transport state follows. With no format ticked no record is made, so the last stored choice
 * stays. The two save buttons start the exports, while refresh_export_controls enables the
 * controls and writes the labels from the open dialog and the selected summary version.
 */
#include "ui/summary/export_panel.h"

#include <exception>
#include <map>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "core/logging.h"
#include "settings/settings_io.h"
#include "ui/export_choices.h"
#include "ui/internal/qt_text.h"

namespace tindrel::ui {

using internal::qt_text;
using internal::std_text;

namespace {

constexpr std::string_view NO_DIALOG_LABEL = "Выберите диалог для экспорта";
constexpr std::string_view DIALOG_LABEL_PREFIX = "Диалог: ";
constexpr std::string_view NO_VERSION_LABEL = "Выберите сохранённую версию саммери";
constexpr std::string_view VERSION_LABEL_PREFIX = "Саммери: ";
constexpr std::string_view VERSION_LABEL_NUMBER = " · версия #";

// The result follows the order of EXPORT_FORMAT_CHOICES, not the key order of the map, so the
// first entry does not depend on how the ids sort. A format without a checkbox is left out.
std::vector<std::string> ticked(const std::map<std::string, QCheckBox*>& boxes) {
    std::vector<std::string> formats;
    for (const auto& [id, label] : EXPORT_FORMAT_CHOICES) {
        const auto box = boxes.find(std::string(id));
        if (box != boxes.end() && box->second->isChecked()) formats.emplace_back(id);
    }
    return formats;
}

// A failed save must not end the program from inside a Qt slot: the controls keep the choice
// and the next change tries again.
void save_logged(std::string_view what, const std::function<void()>& save) {
    // The callable runs before this returns, so callers may capture their arguments by reference.
    // Only exceptions derived from std::exception are stopped here.
    try {
        save();
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, std::string(what) + ": " + error.what());
    }
}

}  // namespace

// The toggled and currentIndexChanged signals also fire when code changes a control, not only on a
// click. Setting the controls after this point therefore runs the save path too, unless their
// signals are blocked.
ExportPanel::ExportPanel(WindowContext& context, const OperationState& operation, const WindowWidgets& widgets,
                         ExportPeers peers, QObject* parent)
    : QObject(parent), context_(context), operation_(operation), widgets_(widgets), peers_(peers) {
    for (const auto& [id, box] : widgets_.export_format_checkboxes) {
        connect(box, &QCheckBox::toggled, this, [this] { export_settings_changed(); });
    }
    for (QComboBox* combo : {widgets_.export_time_combo, widgets_.export_speaker_combo}) {
        connect(combo, &QComboBox::currentIndexChanged, this, [this] { export_settings_changed(); });
    }
    for (const auto& [id, box] : widgets_.summary_export_format_checkboxes) {
        connect(box, &QCheckBox::toggled, this, [this] { summary_export_settings_changed(); });
    }
    connect(widgets_.export_save_button, &QPushButton::clicked, this, [this] { export_active_dialog(); });
    connect(widgets_.summary_export_save_button, &QPushButton::clicked, this, [this] { export_active_summary(); });
}

std::vector<std::string> ExportPanel::selected_export_formats() const {
    return ticked(widgets_.export_format_checkboxes);
}

std::vector<std::string> ExportPanel::selected_summary_export_formats() const {
    return ticked(widgets_.summary_export_format_checkboxes);
}

// Builds the record from what the controls show now; none when no format is ticked, which callers
// take as nothing to store.
std::optional<settings::ChatExportSettings> ExportPanel::export_settings_from_controls() const {
    std::vector<std::string> formats = selected_export_formats();
    if (formats.empty()) return std::nullopt;
    settings::ChatExportSettings chat;
    // The single format is the first ticked one and must be copied before the list is moved away
    // on the next line.
    chat.export_format = formats.front();
    chat.export_formats = std::move(formats);
    // The combos carry the stored value as item data, apart from the text shown. With no current
    // item this is an empty string, which goes to normalized() like any other value.
    chat.time_format = std_text(widgets_.export_time_combo->currentData().toString());
    chat.speaker_mode = std_text(widgets_.export_speaker_combo->currentData().toString());
    return chat.normalized();
}

std::optional<settings::SummaryExportSettings> ExportPanel::summary_export_settings_from_controls() const {
    std::vector<std::string> formats = selected_summary_export_formats();
    if (formats.empty()) return std::nullopt;
    settings::SummaryExportSettings summary;
    summary.export_format = formats.front();
    summary.export_formats = std::move(formats);
    return summary.normalized();
}

// The shared settings change first, so the new choice holds for this run even when saving it
// fails.
void ExportPanel::store_chat_settings(const settings::ChatExportSettings& chat) {
    context_.settings.chat_export = chat;
    save_logged("failed to save the chat export settings", [&] { settings::save_chat_export_settings(chat); });
}

void ExportPanel::store_summary_settings(const settings::SummaryExportSettings& summary) {
    context_.settings.summary_export = summary;
    save_logged("failed to save the summary export settings",
                [&] { settings::save_summary_export_settings(summary); });
}

// The refresh runs even when nothing was stored: unticking the last format saves no record but
// does change whether an export can start.
void ExportPanel::export_settings_changed() {
    if (std::optional<settings::ChatExportSettings> chat = export_settings_from_controls()) store_chat_settings(*chat);
    peers_.reload.refresh_transport_state();
}

void ExportPanel::summary_export_settings_changed() {
    if (std::optional<settings::SummaryExportSettings> summary = summary_export_settings_from_controls()) {
        store_summary_settings(*summary);
    }
    peers_.reload.refresh_transport_state();
}

// None when no dialog is open or the lookup finds none. A store error passes to the caller, which
// has to catch it.
std::optional<core::DialogSummary> ExportPanel::active_dialog_summary() const {
    const std::optional<std::int64_t> dialog_id = peers_.dialogs.active_dialog_id();
    if (!dialog_id) return std::nullopt;
    return context_.repository.find_dialog(*dialog_id);
}

void ExportPanel::refresh_export_controls(bool idle) {
    // Run at every refresh of the window's controls: the version's id names it (its text is read
    // when it is exported), and the open dialog is one row of the store.
    const bool has_dialog = peers_.dialogs.active_dialog_id().has_value();
    const std::optional<std::int64_t> version = peers_.summaries.selected_summary_id();
    std::optional<core::DialogSummary> dialog;
    // A failed read costs only the title: the label then shows its prefix alone, and the controls
    // below are still set.
    try {
        if (has_dialog) dialog = active_dialog_summary();
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::warn, std::string("failed to read the open dialog: ") + error.what());
    }

    // Depends on a dialog being open, not on its row having been read, so a failed title lookup
    // does not disable the export. The combos and checkboxes need only an idle window, which lets
    // the user choose formats before opening a dialog.
    widgets_.export_save_button->setEnabled(idle && has_dialog && !selected_export_formats().empty());
    widgets_.export_time_combo->setEnabled(idle);
    widgets_.export_speaker_combo->setEnabled(idle);
    for (const auto& [id, box] : widgets_.export_format_checkboxes) box->setEnabled(idle);
    widgets_.summary_export_save_button->setEnabled(idle && version && !selected_summary_export_formats().empty());
    for (const auto& [id, box] : widgets_.summary_export_format_checkboxes) box->setEnabled(idle);

    // The labels show outside texts (titles): they are plain-text labels.
    widgets_.export_dialog_label->setText(
        has_dialog ? context_.t(DIALOG_LABEL_PREFIX) + qt_text(dialog ? dialog->title : std::string())
                   : context_.t(NO_DIALOG_LABEL));
    // For version 12 of a dialog titled "Встреча" the untranslated label reads "Саммери: Встреча ·
    // версия #12". Only the fixed parts go through translation; the title is shown as it is, or
    // left empty when no dialog was read.
    widgets_.summary_export_dialog_label->setText(
        version ? context_.t(VERSION_LABEL_PREFIX) + qt_text(dialog ? dialog->title : std::string()) +
                      context_.t(VERSION_LABEL_NUMBER) + QString::number(*version)
                : context_.t(NO_VERSION_LABEL));
}

}  // namespace tindrel::ui
