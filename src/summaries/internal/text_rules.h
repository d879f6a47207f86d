#pragma once

// The text rules the validation, the classification and the merging share: the normalised form
// of a text, the token characters and the content tokens.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tindrel::summaries::internal {

// Case-folded, white space runs made one blank, trimmed.
std::string normalized_text(std::string_view value);
// Whether the normalised `part` is a substring of the normalised `whole`.
bool occurs_normalized(std::string_view part, std::string_view whole);

// Token characters: A-Z, a-z, А-Я, а-я, Ё, ё, 0-9, "_" and "-".
bool is_token_character(char32_t cp);
// The maximal runs of at least `min_length` token characters, in order, with repeats.
std::vector<std::string> token_runs(std::string_view text, std::size_t min_length = 4);

bool is_stop_word(std::string_view word);
bool is_task_action_word(std::string_view word);

// The runs of at least 4 token characters of the case-folded text, less the stop words, as a set.
std::unordered_set<std::string> content_tokens(std::string_view value);

// Whether `part` occurs in `text` (bytes compared).
bool contains(std::string_view text, std::string_view part);

}  // namespace tindrel::summaries::internal
