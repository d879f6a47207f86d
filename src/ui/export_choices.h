#pragma once

// The choices of the export controls, in the order the controls show them: (id, authored label).

#include <array>
#include <string_view>
#include <utility>

namespace tindrel::ui {

using ExportChoice = std::pair<std::string_view, std::string_view>;

inline constexpr std::array<ExportChoice, 6> EXPORT_FORMAT_CHOICES{{
    {"txt", "TXT (.txt)"},
    {"md", "Markdown (.md)"},
    {"html", "HTML (.html)"},
    {"csv", "CSV (.csv)"},
    {"pdf", "PDF (.pdf)"},
    {"docx", "DOCX (.docx)"},
}};

inline constexpr std::array<ExportChoice, 4> EXPORT_TIME_CHOICES{{
    {"iso", "YYYY-MM-DD HH:MM:SS"},
    {"ru", "DD.MM.YYYY HH:MM"},
    {"unix", "Unix"},
    {"none", "Не добавлять"},
}};

inline constexpr std::array<ExportChoice, 4> EXPORT_SPEAKER_CHOICES{{
    {"name", "Имя"},
    {"source", "Источник"},
    {"name_source", "Имя + источник"},
    {"none", "Не добавлять"},
}};

}  // namespace tindrel::ui
