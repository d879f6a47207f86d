// The two exports: every ticked format of a section, in the order of the format table, into one
// folder with one export time; a format that fails stops the export and keeps the files written
// before it.
#include <exception>
#include <filesystem>

#include "core/logging.h"
#include "core/wall_clock.h"
#include "ui/internal/qt_text.h"
#include "ui/summary/export_panel.h"

namespace tindrel::ui {

namespace {

constexpr std::string_view CHAT_BUSY = "Остановите текущую операцию перед экспортом диалога.";
constexpr std::string_view CHAT_NO_FORMAT = "Выберите хотя бы один формат для экспорта.";
constexpr std::string_view CHAT_NO_DIALOG = "Выберите диалог для экспорта.";
constexpr std::string_view CHAT_FOLDER_TITLE = "Куда сохранить чат";
// The trailing line break puts the error text on a line of its own under this sentence.
constexpr std::string_view CHAT_FAILED = "Не удалось экспортировать диалог:\n";
constexpr std::string_view CHAT_SAVED_STATUS = "Диалог сохранён: ";
constexpr std::string_view CHAT_SAVED = "Диалог сохранён.\nФайлы:\n";

constexpr std::string_view SUMMARY_BUSY = "Остановите текущую операцию перед экспортом саммери.";
constexpr std::string_view SUMMARY_NO_FORMAT = "Выберите хотя бы один формат для экспорта саммери.";
constexpr std::string_view SUMMARY_NO_VERSION = "Выберите сохранённую версию саммери.";
constexpr std::string_view SUMMARY_FOLDER_TITLE = "Куда сохранить саммери";
constexpr std::string_view SUMMARY_FAILED = "Не удалось экспортировать саммери:\n";
constexpr std::string_view SUMMARY_SAVED_STATUS = "Саммери сохранено: ";
constexpr std::string_view SUMMARY_SAVED = "Саммери сохранено.\nФайлы:\n";

// Follows the number of written files in the status line, so two files read "Диалог сохранён: 2
// файл(ов)"; one ending serves every count.
constexpr std::string_view FILES_FRAGMENT = " файл(ов)";

// The files' names, without folders, one per line.
std::string file_lines(const std::vector<std::filesystem::path>& paths) {
    std::string lines;
    for (const std::filesystem::path& path : paths) {
        // The break goes before each name but the first, so a.txt and b.txt give two lines with no
        // empty line at the end.
        if (!lines.empty()) lines += '\n';
        lines += path.filename().string();
    }
    return lines;
}

}  // namespace

bool ExportPanel::may_start(std::string_view busy_message) {
    // The edit is settled before the busy check, and both exports read their data only after this
    // method returns true. An edit that stays unresolved ends the export without a message from
    // here; the busy refusal shows a popup.
    if (!peers_.edit_guard.resolve_pending_edit()) return false;
    if (!operation_.allows_exports()) {
        context_.popups.show_info(busy_message);
        return false;
    }
    return true;
}

void ExportPanel::export_active_dialog() {
    if (!may_start(CHAT_BUSY)) return;
    const std::optional<settings::ChatExportSettings> chat = export_settings_from_controls();
    if (!chat) {
        context_.popups.show_info(CHAT_NO_FORMAT);
        return;
    }
    // Stored before the dialog check and the folder chooser, so the ticked formats are kept even
    // when no dialog is open or the user cancels.
    store_chat_settings(*chat);
    const std::optional<std::int64_t> dialog_id = peers_.dialogs.active_dialog_id();
    const std::optional<core::DialogSummary> dialog = active_dialog_summary();
    // Both are needed: the exporter takes the dialog's row, and the utterances are looked up by
    // the id.
    if (!dialog_id || !dialog) {
        context_.popups.show_info(CHAT_NO_DIALOG);
        return;
    }
    const std::optional<QString> folder = peers_.folders.choose_folder(context_.t(CHAT_FOLDER_TITLE));
    // A cancelled chooser ends the export without a message; the settings stored above stay.
    if (!folder) return;

    std::vector<std::filesystem::path> written;
    try {
        // Read once for the whole run, so each format gets the same utterances. It is inside the
        // try so that a failed read is also logged and shown as a failed export.
        const std::vector<core::Utterance> utterances = context_.repository.list_utterances(*dialog_id);
        const double exported_at = core::wall_clock_seconds();
        for (const std::string& format : *chat->export_formats) {
            // The exporter is handed one format per call. With two ticked, the first copy names
            // only the first in both format fields and the second copy only the second, while the
            // other settings stay as the controls gave them.
            settings::ChatExportSettings one = *chat;
            one.export_format = format;
            one.export_formats = std::vector<std::string>{format};
            written.push_back(chat_exporter_.export_dialog(*dialog, utterances, one,
                                                           std::filesystem::path(internal::std_text(*folder)), exported_at));
        }
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err,
                          "chat export failed dialog_id=" + std::to_string(*dialog_id) + ": " + error.what());
        context_.popups.show_warning(std::string(CHAT_FAILED) + error.what());
        return;
    }
    context_.status_line.set_status(std::string(CHAT_SAVED_STATUS) + std::to_string(written.size()) +
                                    std::string(FILES_FRAGMENT));
    context_.popups.show_info(std::string(CHAT_SAVED) + file_lines(written));
}

void ExportPanel::export_active_summary() {
    if (!may_start(SUMMARY_BUSY)) return;
    const std::optional<settings::SummaryExportSettings> summary_settings = summary_export_settings_from_controls();
    if (!summary_settings) {
        context_.popups.show_info(SUMMARY_NO_FORMAT);
        return;
    }
    const std::optional<core::DialogSummary> dialog = active_dialog_summary();
    // The stored text, never unsaved text of the text area.
    const std::optional<core::DialogSummaryResult> version = peers_.summaries.selected_summary();
    // Checked before the settings are stored, the reverse of the chat export: without an open
    // dialog and a selected version the ticked formats are not saved from here.
    if (!dialog || !version) {
        context_.popups.show_info(SUMMARY_NO_VERSION);
        return;
    }
    store_summary_settings(*summary_settings);
    const std::optional<QString> folder = peers_.folders.choose_folder(context_.t(SUMMARY_FOLDER_TITLE));
    if (!folder) return;

    std::vector<std::filesystem::path> written;
    try {
        const double exported_at = core::wall_clock_seconds();
        for (const std::string& format : *summary_settings->export_formats) {
            // Starts from the default settings and sets the format alone, where the chat export
            // copies the whole record.
            settings::SummaryExportSettings one;
            one.export_format = format;
            one.export_formats = std::vector<std::string>{format};
            written.push_back(summary_exporter_.export_summary(*dialog, *version, one,
                                                               std::filesystem::path(internal::std_text(*folder)), exported_at));
        }
    } catch (const std::exception& error) {
        // The log line carries both ids to identify the version; the popup shows the user the
        // error text only.
        core::log_quietly(spdlog::level::err, "summary export failed dialog_id=" + std::to_string(dialog->id) +
                                                  " summary_id=" + std::to_string(version->id) + ": " +
                                                  error.what());
        context_.popups.show_warning(std::string(SUMMARY_FAILED) + error.what());
        return;
    }
    context_.status_line.set_status(std::string(SUMMARY_SAVED_STATUS) + std::to_string(written.size()) +
                                    std::string(FILES_FRAGMENT));
    context_.popups.show_info(std::string(SUMMARY_SAVED) + file_lines(written));
}

}  // namespace tindrel::ui
