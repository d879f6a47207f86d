#pragma once

// The summary tab's stored versions: the selector of the open dialog's versions (newest first),
// the text of the one selected, and the enabling of the tab's controls. A change of version would
// hide an open edit: it is settled first, and a change the user refuses is rolled back.

#include <cstdint>
#include <optional>

#include <QObject>

#include "core/records.h"
#include "ui/chat/chat_panel.h"
#include "ui/context/edit_guard.h"
#include "ui/context/operation_state.h"
#include "ui/context/window_context.h"
#include "ui/context/window_reload.h"
#include "ui/window_widgets.h"

namespace tindrel::ui {

class SummaryPanel : public QObject, public SummarySelection {
    Q_OBJECT

public:
    SummaryPanel(WindowContext& context, const OperationState& operation, const WindowWidgets& widgets,
                 EditGuard& edit_guard, WindowReload& reload, QObject* parent = nullptr);

    // Refills the selector for `dialog_id` (none: no dialog) and selects `select_summary_id` when
    // it is listed, else the newest; nothing while a summary edit is open.
    void load_summary_versions(std::optional<std::int64_t> dialog_id,
                               std::optional<std::int64_t> select_summary_id = std::nullopt);
    void summary_version_changed();
    void show_selected_summary_version();
    // The controls of the tab: `idle` is the operation idle without a sign-in.
    void refresh_summary_controls(bool idle);
    int summary_previous_index() const { return summary_previous_index_; }

    // SummarySelection.
    std::optional<core::DialogSummaryResult> selected_summary() override;
    std::optional<std::int64_t> selected_summary_id() const override;

private:
    bool summary_editing() const;

    WindowContext& context_;
    const OperationState& operation_;
    const WindowWidgets& widgets_;
    EditGuard& edit_guard_;
    WindowReload& reload_;
    std::optional<std::int64_t> dialog_id_;
    int summary_previous_index_ = -1;
    // A refused change of version is being rolled back.
    bool navigation_guard_active_ = false;
};

}  // namespace tindrel::ui
