/*
 * Classifies code points by their Unicode category and cuts texts without copying. The views
 * returned point into the caller's text and are valid only as long as it is.
 */
#include "summaries/internal/unicode_text.h"

#include <unicode/uchar.h>

#include "core/text.h"

namespace tindrel::summaries::internal {

bool is_letter_or_digit(char32_t cp) {
    // The category is tested as one bit against all letter and number categories, so numerals such
    // as "Ⅷ" count too.
    return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_word_character(char32_t cp) {
    return cp == U'_' || is_letter_or_digit(cp);
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    // Counts code points but advances in bytes: 2 of "éa!" gives 3 bytes. A shorter text is
    // returned whole.
    for (std::size_t seen = 0; pos < text.size() && seen < count; ++seen) {
        std::size_t length = 0;
        core::decode_code_point(text, pos, length);
        pos += length;
    }
    return text.substr(0, pos);
}

std::string_view strip_ascii(std::string_view text, std::string_view characters) {
    const std::size_t begin = text.find_first_not_of(characters);
    // With nothing to keep, the search for the end would fail as well, so this returns first.
    if (begin == std::string_view::npos) return {};
    const std::size_t end = text.find_last_not_of(characters);
    return text.substr(begin, end - begin + 1);
}

}  // namespace tindrel::summaries::internal
