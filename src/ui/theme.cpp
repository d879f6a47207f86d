/*
 * Turns a theme mode into colours and the colours into one style sheet. resolve_theme_mode() comes
 * first, since it replaces "system" by a concrete mode; theme_colors() then copies one column of
 * the palette table, and build_style_sheet() writes out the rule table with that palette's colours
 * in place of the "{key}" marks. The two tables meet only through the key names, which are looked
 * up at run time, so a wrong key shows when a sheet is built and not at compile time.
 */
#include "ui/theme.h"

#include <stdexcept>

#include <QColor>
#include <QString>

#include "settings/settings_values.h"

namespace tindrel::ui {

namespace {

// Columns: blue, black, white; rows in THEME_COLOR_KEYS order.
struct PaletteRow {
    // The cells are views of string literals, so a ThemeColors filled from this table can be
    // copied and kept without owning any text.
    std::string_view blue;
    std::string_view black;
    std::string_view white;
};

// A row belongs to a key by its position alone; the names at the ends of the rows are not checked.
// Row 12, for example, gives the colour of THEME_COLOR_KEYS[12], "input". A new colour needs a
// higher THEME_COLOR_COUNT, a key and a row at the same index in both tables. One row too many
// does not compile, but a missing one does, and leaves the last key with empty colours.
constexpr std::array<PaletteRow, THEME_COLOR_COUNT> PALETTE{{
    {"#111827", "#090909", "#f6f7f9"},  // app_bg
    {"#18202d", "#121212", "#ffffff"},  // panel
    {"#1f2937", "#1b1b1b", "#ffffff"},  // control
    {"#263244", "#252525", "#f1f5f9"},  // control_hover
    {"#18202d", "#151515", "#edf0f3"},  // disabled
    {"#334155", "#363636", "#d7dce3"},  // border
    {"#263244", "#242424", "#edf0f3"},  // subtle
    {"#e5e7eb", "#f1f1f1", "#17202a"},  // text
    {"#a9b4c2", "#aaaaaa", "#657080"},  // muted_text
    {"#64748b", "#747474", "#8c939d"},  // muted
    {"#1e3a5f", "#294765", "#dfeeff"},  // selection
    {"#111827", "#0c0c0c", "#eceff3"},  // progress_bg
    {"#3b82f6", "#3b82f6", "#2f7de1"},  // input
    {"#ef4444", "#ef5350", "#df4b4b"},  // record
    {"#eab308", "#e6b422", "#d19a00"},  // pause
    {"#8b9cff", "#7c8cff", "#5b6fdd"},  // accent
    {"#202b3a", "#1c1c1c", "#eef2f6"},  // remote_bubble
    {"#334155", "#383838", "#d9e0e8"},  // remote_border
    {"#163827", "#123524", "#dcf1e5"},  // self_bubble
    {"#256d46", "#23633f", "#bfe2cd"},  // self_border
}};

// The rules in the order they are written; "{key}" stands for the palette colour of that key.
struct StyleRule {
    // Copied into the sheet as it stands: colour marks are replaced in the properties only. One
    // entry may name several selectors, separated by commas.
    std::string_view selector;
    // Written without the enclosing braces, which build_style_sheet() adds. A brace may appear
    // here only as part of a "{key}" mark.
    std::string_view properties;
};

// Rules that match the same widget add up: "#startButton" sets only its colour, font and width and
// takes padding and border from "QPushButton". Where two set the same property, the more specific
// selector wins, and between equals the later one. A ticked, disabled check box matches both
// ":checked" and ":disabled", which are equally specific, so ":disabled" would win; the rule
// naming both states overrides it. Check the neighbours before moving a rule.
constexpr StyleRule STYLE_RULES[] = {
    {"QMainWindow", "background: {app_bg}; color: {text};"},
    {"QDialog", "background: {panel}; color: {text};"},
    {"QWidget", "color: {text}; font-size: 13px;"},
    {"#dialogPanel", "background: {panel}; border: 1px solid {border}; border-radius: 8px;"},
    {"#mainPanel", "background: transparent;"},
    {"QSplitter#mainSplitter::handle:horizontal",
     "background: transparent; margin: 4px 3px; border-radius: 2px;"},
    {"QSplitter#mainSplitter::handle:horizontal:hover", "background: {border};"},
    {"QScrollArea#settingsScrollArea", "border: none; background: {panel};"},
    {"QScrollArea#downloadScroll", "border: none; background: {panel};"},
    {"#settingsContent", "background: {panel};"},
    {"#downloadContent", "background: {panel};"},
    {"#sectionTitle", "color: {text}; font-size: 16px; font-weight: 600;"},
    {"QPushButton",
     "padding: 8px 12px; border: 1px solid {border}; border-radius: 8px; background: {control}; color: "
     "{text};"},
    {"QPushButton:hover", "background: {control_hover};"},
    {"QPushButton:disabled", "color: {muted}; background: {disabled};"},
    {"QPushButton#startButton", "color: {record}; font-size: 15px; font-weight: 400; min-width: 86px;"},
    {"QPushButton#pauseButton", "color: {pause}; font-size: 15px; font-weight: 400; min-width: 86px;"},
    {"QPushButton#stopButton", "color: {record}; font-size: 15px; font-weight: 400; min-width: 86px;"},
    {"QPushButton#settingsButton",
     "min-width: 46px; min-height: 38px; padding: 6px 10px; font-size: 22px; font-weight: 700;"},
    {"QPushButton#accountButton", "min-height: 38px; padding: 6px 12px; font-size: 14px; font-weight: 600;"},
    {"QPushButton#searchNavButton",
     "min-width: 30px; min-height: 30px; padding: 0; font-size: 14px; font-weight: 700;"},
    {"QPushButton#tabSwitchButton",
     "padding: 9px 14px; border: 1px solid {border}; border-radius: 8px; background: {control}; "
     "color: {muted_text};"},
    {"QPushButton#tabSwitchButton[active=\"true\"]", "background: {panel}; color: {text};"},
    {"QComboBox",
     "padding: 7px 10px; border: 1px solid {border}; border-radius: 8px; background: {control}; color: "
     "{text};"},
    {"QCheckBox", "spacing: 8px; color: {text}; padding: 6px 4px;"},
    {"QCheckBox::indicator",
     "width: 16px; height: 16px; border: 1px solid {border}; border-radius: 4px; background: {control};"},
    {"QCheckBox::indicator:checked", "background: {accent}; border-color: {accent};"},
    {"QCheckBox::indicator:disabled", "background: {disabled};"},
    // A ticked box that is disabled still shows its tick.
    {"QCheckBox::indicator:checked:disabled", "background: {muted}; border-color: {muted};"},
    {"QSpinBox",
     "padding: 7px 10px; border: 1px solid {border}; border-radius: 8px; background: {control}; color: "
     "{text};"},
    {"QLineEdit",
     "padding: 8px 10px; border: 1px solid {border}; border-radius: 8px; background: {control}; color: "
     "{text}; "
     "min-height: 24px;"},
    {"QLineEdit#chatSearchInput", "min-height: 20px; padding: 5px 9px;"},
    {"QLineEdit#chatSearchInput[searchState=\"miss\"]", "border-color: {pause};"},
    {"QPlainTextEdit",
     "border: 1px solid {border}; border-radius: 8px; background: {panel}; color: {text}; padding: 10px; "
     "selection-background-color: {selection}; selection-color: {text};"},
    {"QPlainTextEdit#summaryText[editing=\"true\"], QPlainTextEdit#bubbleTextEdit[editing=\"true\"]",
     "border: 2px solid {record};"},
    {"QComboBox QAbstractItemView",
     "background: {panel}; color: {text}; selection-background-color: {selection};"},
    {"QTabWidget::pane", "border: 0;"},
    {"QTabBar::tab",
     "padding: 9px 14px; margin-right: 4px; border: 1px solid {border}; border-radius: 8px; "
     "background: {control}; color: {muted_text};"},
    {"QTabBar::tab:selected", "background: {panel}; color: {text};"},
    {"QTableWidget",
     "border: 1px solid {border}; border-radius: 8px; background: {panel}; color: {text}; "
     "gridline-color: {subtle}; selection-background-color: {selection}; selection-color: {text};"},
    {"QHeaderView::section", "background: {control}; color: {muted_text}; border: 0; padding: 7px;"},
    {"#statusLabel", "color: {muted_text};"},
    {"#settingsSummary", "color: {text}; padding: 0 4px; font-weight: 600;"},
    {"#runtimeLabel", "color: {muted_text}; padding-left: 4px;"},
    {"#chatSearchWidget", "background: transparent;"},
    {"#chatSearchCount", "color: {muted_text}; font-size: 12px;"},
    {"#processingDetail", "color: {muted_text}; padding: 0 4px;"},
    {"#settingsWarning, #summaryWarningValue", "color: {record}; font-weight: 600;"},
    {"#settingsHint, #summaryMemoryValue, #summaryContextValue", "color: {muted_text};"},
    {"#dialogList",
     "border: 1px solid {border}; border-radius: 8px; background: {panel}; color: {text}; outline: 0;"},
    {"#dialogList::item", "padding: 9px 8px; border-bottom: 1px solid {subtle};"},
    {"#dialogList::item:selected", "background: {selection}; color: {text};"},
    {"QProgressBar",
     "height: 14px; border: 1px solid {border}; border-radius: 7px; background: {progress_bg}; "
     "color: {muted_text}; font-size: 10px; text-align: center;"},
    {"QProgressBar#inputMeter::chunk", "border-radius: 6px; background: {input};"},
    {"QProgressBar#outputMeter::chunk", "border-radius: 6px; background: {record};"},
    {"QProgressBar#mediaImportProgress::chunk", "border-radius: 6px; background: {accent};"},
    {"QProgressBar#processingProgress::chunk", "border-radius: 6px; background: {muted};"},
    {"QProgressBar#summaryProgress::chunk", "border-radius: 6px; background: {accent};"},
    {"#meterDivider", "background: {border};"},
    {"#chatScroll", "border: 1px solid {border}; border-radius: 8px; background: {panel};"},
    {"#chatWidget", "background: {panel};"},
    {"#remoteBubble, #selfBubble", "border-radius: 8px;"},
    {"#remoteBubble", "background: {remote_bubble}; border: 1px solid {remote_border};"},
    {"#selfBubble", "background: {self_bubble}; border: 1px solid {self_border};"},
    {"#bubbleMeta", "color: {muted_text}; font-size: 11px;"},
    {"#popupMessage", "background: transparent; border: none; padding: 0;"},
    {"#bubbleText", "color: {text}; font-size: 14px; background: transparent; border: none; padding: 0;"},
    {"QPushButton#bubbleEditButton, QPushButton#bubbleSaveButton, QPushButton#bubbleCancelEditButton, "
     "QPushButton#summaryEditButton, QPushButton#summarySaveButton, QPushButton#summaryCancelEditButton",
     "padding: 0; font-size: 16px;"},
    // Scroll bars in the theme's colours: the platform style would otherwise draw them in the
    // desktop's own, light handles in a black window. Thin, without arrow buttons.
    {"QScrollBar:vertical", "background: {panel}; width: 12px; margin: 0; border: none;"},
    {"QScrollBar:horizontal", "background: {panel}; height: 12px; margin: 0; border: none;"},
    {"QScrollBar::handle:vertical", "background: {border}; border-radius: 4px; min-height: 28px; margin: 2px;"},
    {"QScrollBar::handle:horizontal", "background: {border}; border-radius: 4px; min-width: 28px; margin: 2px;"},
    {"QScrollBar::handle:hover", "background: {muted};"},
    {"QScrollBar::add-line, QScrollBar::sub-line", "width: 0; height: 0; border: none; background: none;"},
    {"QScrollBar::add-page, QScrollBar::sub-page", "background: none;"},
};

// The properties with every "{key}" replaced by its colour.
std::string fill_colors(std::string_view properties, const ThemeColors& colors) {
    // Copies the plain text up to each mark, then the colour, and goes on behind the closing
    // brace. In "background: {border};" the braces are at 12 and 19, so the key is the 6
    // characters from 13, and the scan resumes at 20. With the blue palette the result is
    // "background: #334155;".
    std::string out;
    std::size_t at = 0;
    while (at < properties.size()) {
        const std::size_t open = properties.find('{', at);
        if (open == std::string_view::npos) break;
        // Relies on every opening brace in the table having its closing one.
        const std::size_t close = properties.find('}', open);
        out.append(properties.substr(at, open - at));
        out.append(colors.color(properties.substr(open + 1, close - open - 1)));
        at = close + 1;
    }
    // The text after the last mark, or the whole text when it has no mark. After a mark at the
    // very end, `at` equals the size and this adds an empty string.
    out.append(properties.substr(at));
    return out;
}

}  // namespace

std::string_view ThemeColors::color(std::string_view key) const {
    // Keys and values share their index, so the position of the key found is the position of its
    // colour.
    for (std::size_t i = 0; i < THEME_COLOR_KEYS.size(); ++i) {
        if (THEME_COLOR_KEYS[i] == key) return values[i];
    }
    // The message names the key, which leads straight to a misspelt mark in STYLE_RULES.
    throw std::out_of_range("no theme colour named " + std::string(key));
}

ThemeColors theme_colors(std::string_view mode) {
    ThemeColors colors;
    const bool blue = mode == settings::THEME_BLUE;
    const bool black = mode == settings::THEME_BLACK;
    // Takes the settings constant and not the `mode` argument: the member is a view, and the
    // argument may point into a temporary string, such as the result of resolve_theme_mode(). A
    // mode that is neither blue nor black is recorded as white, in line with the colours chosen
    // below.
    colors.mode = blue ? settings::THEME_BLUE : black ? settings::THEME_BLACK : settings::THEME_WHITE;
    for (std::size_t i = 0; i < PALETTE.size(); ++i) {
        colors.values[i] = blue ? PALETTE[i].blue : black ? PALETTE[i].black : PALETTE[i].white;
    }
    return colors;
}

std::string resolve_theme_mode(std::string_view mode, const QColor& window_color) {
    // Unknown modes pass through here as well; theme_colors() then gives them the white palette.
    if (mode != settings::THEME_SYSTEM) return std::string(mode);
    // The HSV value is the largest of the red, green and blue parts, not the perceived brightness.
    // #202020 has 32 and gives blue, #f0f0f0 has 240 and gives white, and a pure #0000ff has 255
    // and so counts as light. The black theme is never picked here; it has to be chosen by name.
    return std::string(window_color.value() < 128 ? settings::THEME_BLUE : settings::THEME_WHITE);
}

QString build_style_sheet(const ThemeColors& colors) {
    std::string sheet;
    for (const StyleRule& rule : STYLE_RULES) {
        // Writes one line per rule in table order, which keeps the precedence of equally specific
        // rules. The "#meterDivider" entry becomes "#meterDivider { background: #334155; }" with
        // the blue palette.
        sheet.append(rule.selector).append(" { ").append(fill_colors(rule.properties, colors)).append(" }\n");
    }
    return QString::fromStdString(sheet);
}

}  // namespace tindrel::ui
