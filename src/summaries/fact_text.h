#pragma once

// The cleaning and comparing of the texts of a model's facts: fields cleaned of quoting and
// blanks, the normalised form in which a quote must occur in its utterance, repeated words, and
// the content tokens of a text.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace tindrel::summaries {

// Case-folded, every white space run one blank, trimmed.
std::string _normalized_evidence_text(std::string_view value);

// A text field with its white space runs made one blank and blanks, backquotes, '"' and "'"
// stripped from both ends (other quotation marks stay); absent when the value is not a text or
// the result is shorter than 3 or longer than `max_chars` characters.
std::optional<std::string> _clean_grounded_field(const nlohmann::json& value, std::size_t max_chars);
std::optional<std::string> _clean_grounded_field(const nlohmann::ordered_json& value, std::size_t max_chars);

// An owner or deadline of the model, kept (cleaned, at most 80 characters) only when it occurs in
// the evidence after normalisation.
std::optional<std::string> _validated_optional_grounded_field(const nlohmann::ordered_json& value,
                                                              std::string_view evidence_text);

// A word repeated right after itself ("нужно нужно обновить", "Да да") kept once; whole runs of
// token characters only, compared without case.
std::string _collapse_repeated_words(std::string_view value);

// The runs of at least four token characters of the case-folded text, less the stop words.
std::unordered_set<std::string> _fact_content_tokens(std::string_view value);

}  // namespace tindrel::summaries
