#pragma once

// The tab "Собеседники": every stored speaker with its counts, and renaming one speaker, merging
// several into one and removing the labels of selected speakers. The speaker operations are the
// store's; this is the window's side of them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <QObject>

#include "core/records.h"
#include "ui/context/edit_guard.h"
#include "ui/context/operation_state.h"
#include "ui/context/window_context.h"
#include "ui/context/window_reload.h"
#include "ui/window_widgets.h"

namespace tindrel::ui {

class SpeakersPanel : public QObject {
    Q_OBJECT

public:
    SpeakersPanel(WindowContext& context, const OperationState& operation, const WindowWidgets& widgets,
                  EditGuard& edit_guard, WindowReload& reload, QObject* parent = nullptr);

    // Refills the table from the store, with no row selected.
    void load_speakers();
    // The distinct ids of all selected cells, ascending.
    std::vector<std::int64_t> selected_speaker_ids() const;
    // The slots of "Переименовать", "Объединить" and "Удалить метки".
    void rename_selected_speaker();
    void merge_selected_speakers();
    void delete_selected_speaker_label();

private:
    // The two guards every action begins with: an open edit the user keeps, a busy window (then
    // `refusal` is shown). True when the action may go on.
    bool may_act(std::string_view refusal);
    // When busy (asked again after each prompt): shows `refusal` and answers true.
    bool refuse_while_busy(std::string_view refusal);
    // The speaker as stored; none after a store error was shown or when it is gone.
    std::optional<core::SpeakerSummary> stored_speaker(std::int64_t speaker_id);
    // Refills the table; a store error is shown.
    void reload_speakers_table();

    WindowContext& context_;
    const OperationState& operation_;
    const WindowWidgets& widgets_;
    EditGuard& edit_guard_;
    WindowReload& reload_;
};

}  // namespace tindrel::ui
