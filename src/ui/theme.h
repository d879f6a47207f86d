#pragma once

// The window's look: four theme modes, a palette of 20 named colours per concrete mode, and the
// one style sheet built from a palette. Widgets are styled by their object names and by the
// dynamic properties "active", "searchState" and "editing".

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

class QColor;
class QString;

namespace tindrel::ui {

inline constexpr std::size_t THEME_COLOR_COUNT = 20;

// The palette's keys, in the order of ThemeColors::values.
inline constexpr std::array<std::string_view, THEME_COLOR_COUNT> THEME_COLOR_KEYS{
    "app_bg", "panel",      "control",       "control_hover", "disabled",    "border",     "subtle",
    "text",   "muted_text", "muted",         "selection",     "progress_bg", "input",      "record",
    "pause",  "accent",     "remote_bubble", "remote_border", "self_bubble", "self_border"};

struct ThemeColors {
    std::string_view mode;                                   // "white", "blue" or "black"
    std::array<std::string_view, THEME_COLOR_COUNT> values;  // "#rrggbb", by THEME_COLOR_KEYS

    // Throws std::out_of_range for a key that is not in THEME_COLOR_KEYS.
    std::string_view color(std::string_view key) const;
};

// The palette of "blue" or "black"; the white one for every other mode.
ThemeColors theme_colors(std::string_view mode);

// "system" follows the desktop: blue when the window colour's value (HSV, 0..255) is below 128,
// else white. Every other mode is returned as it is.
std::string resolve_theme_mode(std::string_view mode, const QColor& window_color);

// The window's whole style sheet for a palette.
QString build_style_sheet(const ThemeColors& colors);

}  // namespace tindrel::ui
