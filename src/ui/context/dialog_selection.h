#pragma once

// Which dialog is open: the dialog list decides it, the controllers that act on the open dialog
// read it.

#include <cstdint>
#include <optional>

namespace tindrel::ui {

class DialogSelection {
public:
    virtual ~DialogSelection() = default;
    virtual std::optional<std::int64_t> active_dialog_id() const = 0;
};

}  // namespace tindrel::ui
