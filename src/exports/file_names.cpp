/*
 * Turns a title into a portable file name and reserves an export file under it. The title is
 * repaired, rewritten one code point at a time and trimmed at both ends. Creating the file is left
 * to ExportFile, whose name builder in turn calls safe_filename for the title and suffix.
 */
#include "exports/file_names.h"

#include "core/text.h"
#include "exports/internal/export_file.h"

namespace tindrel::exports {

namespace {

bool kept_in_name(char32_t cp) {
    return cp == U'_' || cp == U'.' || cp == U'-' || core::is_letter_or_digit(cp);
}

bool strippable_at_ends(char c) {
    return c == '.' || c == '_';
}

std::string_view without_end_dots_and_underscores(std::string_view text) {
    while (!text.empty() && strippable_at_ends(text.front())) text.remove_prefix(1);
    while (!text.empty() && strippable_at_ends(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string safe_filename(std::string_view value) {
    const std::string repaired = core::repair_utf8(core::strip_blanks(value));
    std::string out;
    for (std::size_t pos = 0; pos < repaired.size();) {
        std::size_t length = 0;
        const char32_t cp = core::decode_code_point(repaired, pos, length);
        // "_" takes the other branch so that it merges with replaced characters: "a _ b" becomes
        // "a_b".
        if (kept_in_name(cp) && cp != U'_') {
            out.append(repaired, pos, length);
        } else if (out.empty() || out.back() != '_') {
            // A replaced run and a run of "_" both become one "_", also where they meet.
            out += '_';
        }
        pos += length;
    }
    const std::string_view trimmed = without_end_dots_and_underscores(out);
    return trimmed.empty() ? std::string("dialog") : std::string(trimmed);
}

std::filesystem::path export_file_path(const std::filesystem::path& output_dir, std::string_view dialog_title,
                                       std::string_view export_format, std::optional<double> exported_at) {
    // finish() at once keeps the still empty file; without it the temporary's destructor would
    // delete it again.
    return internal::ExportFile::create(output_dir, {dialog_title, "", export_format, exported_at}).finish();
}

}  // namespace tindrel::exports
