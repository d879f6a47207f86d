#pragma once

// Text helpers for UTF-8 byte strings: trimming, code points, validation and repair, and the
// program's one ASCII lower-casing and one Unicode case mapping. Texts that come from outside
// (files, peers, the user) may hold invalid UTF-8; every helper here accepts it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tindrel::core {

// The code points a Unicode-aware trim treats as white space (those of Python's str.isspace()).
bool is_blank_code_point(char32_t cp);

// The code point at text[pos] and its length in bytes; an ill-formed part reads as U+FFFD with the
// length of its maximal subpart (as repair_utf8() replaces it), so a walk always advances.
char32_t decode_code_point(std::string_view text, std::size_t pos, std::size_t& length);

// The text with every control character (U+0000-U+001F, U+007F, U+0080-U+009F) made a blank, so
// that a name from outside cannot break a line of a status or a log; other bytes stay as they are.
std::string blank_control_characters(std::string_view text);

// The text without surrounding white space (ASCII and the Unicode white-space code points),
// decoded as UTF-8; bytes that are not white space are kept as they are.
std::string_view strip_blanks(std::string_view text);

// The text with every run of white space (as strip_blanks() counts it) made one blank, and none
// left at either end: words split at white space and joined by single blanks.
std::string collapse_blanks(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The text with every ill-formed part replaced by U+FFFD, one per maximal ill-formed subpart
// (as the Unicode standard recommends); well-formed text comes back unchanged.
std::string repair_utf8(std::string_view text);

// Unicode code points of the text as repair_utf8() would make it: each ill-formed subpart
// counts as the one replacement character it becomes.
std::size_t code_point_count(std::string_view text);

// The last `count` code points of the text as repair_utf8() would make it (all of it when shorter).
std::string last_code_points(std::string_view text, std::size_t count);

// The first `count` code points of the text as repair_utf8() would make it (all of it when
// shorter): a cut never falls inside a UTF-8 sequence.
std::string first_code_points(std::string_view text, std::size_t count);

// ASCII letters A-Z lower-cased, every other byte unchanged; independent of the locale. For
// protocol words, file extensions, identifiers and the like.
std::string ascii_lower(std::string_view text);

// Full Unicode lower-case mapping (as "lower-cased" means for user-facing texts and ids that may
// hold any letter; "İ" becomes "i̇", the KELVIN SIGN "k"). Ill-formed parts are repaired first.
std::string unicode_lower(std::string_view text);

// Full Unicode case folding, for comparisons that ignore case ("Straße" and "STRASSE" fold
// alike). Ill-formed parts are repaired first. Offsets into a folded text do not map back to the
// original one: fold each piece that is compared.
std::string case_fold(std::string_view text);

// True for a letter or digit of any script (Unicode general categories L and N).
bool is_letter_or_digit(char32_t cp);

// The maximal runs of letters and digits of the text (Unicode general categories L and N, of any
// script); everything else, the underscore and combining marks included, separates runs.
// Ill-formed parts are repaired first (a replacement character is no letter).
std::vector<std::string> letter_digit_runs(std::string_view text);

}  // namespace tindrel::core
