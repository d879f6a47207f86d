#pragma once

// What the window's own popups are told and what they give back.

#include <string>

namespace tindrel::ui {

// The kind of a message popup. The caller names it; the popups look the same for every kind.
enum class PopupIcon { information, warning, critical };

// The answer of a prompt: the text it ended with (also when cancelled) and whether it was accepted.
struct PopupAnswer {
    std::string text;
    bool accepted = false;

    bool operator==(const PopupAnswer&) const = default;
};

}  // namespace tindrel::ui
