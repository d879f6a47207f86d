#pragma once

// The guard every action calls before it could leave or hide the open in-place edit (a tab or
// dialog change, the dialog and speaker actions, the summary version selector, the close). The
// chat panel, which holds the one edit, implements it.

#include <optional>

#include "ui/window_records.h"

namespace tindrel::ui {

class EditGuard {
public:
    virtual ~EditGuard() = default;
    // Settles the open edit: true when the caller may go on (nothing open, nothing changed, saved
    // or discarded), false when the user chose to stay or the save failed.
    virtual bool resolve_pending_edit() = 0;
    virtual bool edit_open() const = 0;
    // The open edit, when there is one.
    virtual const std::optional<EditSession>& open_edit() const = 0;
};

}  // namespace tindrel::ui
