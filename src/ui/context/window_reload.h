#pragma once

// The reloads the panels ask of each other without holding each other: the window implements it
// over the chat, the dialog list and the speakers table, and refreshes the controls that follow
// the operation state.

#include <cstdint>
#include <optional>

namespace tindrel::ui {

class WindowReload {
public:
    virtual ~WindowReload() = default;
    // The list, the open dialog's chat and the speakers table together.
    virtual void load_history() = 0;
    // Fills the dialog list and opens `select_dialog_id` when it is listed, else the first
    // dialog; false (after a warning) when the store could not be read.
    virtual bool load_dialogs(std::optional<std::int64_t> select_dialog_id = std::nullopt,
                              bool load_chat = true) = 0;
    // Rebuilds the chat for the open dialog (none while an edit is open).
    virtual void load_dialog_history() = 0;
    virtual void load_speakers() = 0;
    // The controls that follow the operation state and the open edit.
    virtual void refresh_transport_state() = 0;
};

}  // namespace tindrel::ui
