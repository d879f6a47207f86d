#pragma once

// The "Скачивание" tab: the export settings kept in step with their controls and with the
// settings file, the enabling of the export controls, and the two exports, of the open dialog's
// chat and of the selected summary version, into a folder the user picks, once per ticked format.
// Exports run on the window thread and end with a warning or an information box.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "core/records.h"
#include "exports/chat_export.h"
#include "exports/summary_export.h"
#include "settings/settings_records.h"
#include "ui/chat/chat_panel.h"
#include "ui/context/dialog_selection.h"
#include "ui/context/edit_guard.h"
#include "ui/context/operation_state.h"
#include "ui/context/window_context.h"
#include "ui/context/window_reload.h"
#include "ui/window_widgets.h"

namespace tindrel::ui {

// Where the exports' folder chooser starts and what it answers; the window's is Qt's own chooser.
class FolderChooser {
public:
    virtual ~FolderChooser() = default;
    // The chosen folder, or none when the user cancelled.
    virtual std::optional<QString> choose_folder(const QString& title) = 0;
};

struct ExportPeers {
    EditGuard& edit_guard;
    WindowReload& reload;
    const DialogSelection& dialogs;
    SummarySelection& summaries;
    FolderChooser& folders;
};

class ExportPanel : public QObject {
    Q_OBJECT

public:
    ExportPanel(WindowContext& context, const OperationState& operation, const WindowWidgets& widgets,
                ExportPeers peers, QObject* parent = nullptr);

    // The ticked format ids in the order of the format table.
    std::vector<std::string> selected_export_formats() const;
    std::vector<std::string> selected_summary_export_formats() const;
    // None when no format of the section is ticked.
    std::optional<settings::ChatExportSettings> export_settings_from_controls() const;
    std::optional<settings::SummaryExportSettings> summary_export_settings_from_controls() const;

    // A control changed: the section's settings are stored and saved unless it has no ticked
    // format (then only the controls follow).
    void export_settings_changed();
    void summary_export_settings_changed();

    // The open dialog's row in the store, or none.
    std::optional<core::DialogSummary> active_dialog_summary() const;
    // `idle`: the operation leaves exports open (idle, or a speech or summary model download).
    void refresh_export_controls(bool idle);

    void export_active_dialog();
    void export_active_summary();

private:
    // Settles an open edit, refuses in a busy state: false when the export must not go on.
    bool may_start(std::string_view busy_message);
    // Into the window's record and the settings file; a failed save is logged and the caller goes on.
    void store_chat_settings(const settings::ChatExportSettings& chat);
    void store_summary_settings(const settings::SummaryExportSettings& summary);

    WindowContext& context_;
    const OperationState& operation_;
    const WindowWidgets& widgets_;
    ExportPeers peers_;
    exports::ChatExporter chat_exporter_;
    exports::SummaryExporter summary_exporter_;
};

}  // namespace tindrel::ui
