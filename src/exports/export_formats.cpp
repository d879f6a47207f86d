/*
 * Looks up format ids in the extension table by exact, case-sensitive comparison, and checks
 * during compilation that the settings list the same ids in the same order.
 */
#include "exports/export_formats.h"

#include <stdexcept>
#include <string>

#include "settings/settings_values.h"

namespace tindrel::exports {

namespace {

// The settings keep the same format ids, in the same order.
constexpr bool same_ids_as_settings() {
    // Comparing the sizes first keeps the shared index within both arrays.
    if (FORMAT_EXTENSIONS.size() != settings::EXPORT_FORMATS.size()) return false;
    for (std::size_t i = 0; i < FORMAT_EXTENSIONS.size(); ++i) {
        if (FORMAT_EXTENSIONS[i].first != settings::EXPORT_FORMATS[i]) return false;
    }
    return true;
}
// A format added to or moved in only one of the lists stops the build.
static_assert(same_ids_as_settings());

}  // namespace

bool is_export_format(std::string_view export_format) {
    for (const auto& [format, extension] : FORMAT_EXTENSIONS) {
        if (format == export_format) return true;
    }
    return false;
}

std::string_view format_extension(std::string_view export_format) {
    for (const auto& [format, extension] : FORMAT_EXTENSIONS) {
        if (format == export_format) return extension;
    }
    throw std::invalid_argument("Unsupported export format: " + std::string(export_format));
}

}  // namespace tindrel::exports
