#pragma once

// The character classes the engine's text rules name, and cuts by code points. The engine
// repairs every outside text before it looks at it, so these walk well-formed UTF-8.

#include <cstddef>
#include <string_view>

namespace tindrel::summaries::internal {

// Letters of every script and digits (Unicode categories L and N).
bool is_letter_or_digit(char32_t cp);
// Word characters of the text rules: letters, digits and the underscore.
bool is_word_character(char32_t cp);

// The first `count` code points of the text (all of it when shorter).
std::string_view first_code_points(std::string_view text, std::size_t count);

// The text without leading and trailing bytes of `characters` (a set of ASCII characters).
std::string_view strip_ascii(std::string_view text, std::string_view characters);

}  // namespace tindrel::summaries::internal
