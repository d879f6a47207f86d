#pragma once

// The export formats and their file extensions, in the order the export controls list them.

#include <array>
#include <string_view>
#include <utility>

namespace tindrel::exports {

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> FORMAT_EXTENSIONS{{
    {"txt", ".txt"},
    {"md", ".md"},
    {"html", ".html"},
    {"csv", ".csv"},
    {"pdf", ".pdf"},
    {"docx", ".docx"},
}};

// The extension of a format id; std::invalid_argument ("Unsupported export format: ...") for an
// id outside the table.
std::string_view format_extension(std::string_view export_format);

bool is_export_format(std::string_view export_format);

}  // namespace tindrel::exports
