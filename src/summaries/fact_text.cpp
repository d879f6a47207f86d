/*
 * Cleans text fields that arrive as JSON and prepares text for comparison. Both
 * _clean_grounded_field overloads share one template, since plain and ordered JSON are different
 * types, and the optional field check adds the demand that the value occur in the evidence. A
 * value that fails comes back absent.
 */
#include "summaries/fact_text.h"

#include "core/text.h"
#include "summaries/internal/pattern.h"
#include "summaries/internal/text_rules.h"
#include "summaries/internal/unicode_text.h"
#include "summaries/summary_constants.h"

namespace tindrel::summaries {

namespace {

constexpr std::size_t MIN_FIELD_CHARS = 3;
// What leaves a field's ends: blanks, backquotes and the two ASCII quotation marks.
constexpr std::string_view FIELD_END_CHARACTERS = " \t\r\n`\"'";

template <typename Json>
std::optional<std::string> clean_field(const Json& value, std::size_t max_chars) {
    if (!value.is_string()) return std::nullopt;
    const std::string collapsed = core::collapse_blanks(value.template get_ref<const std::string&>());
    const std::string cleaned(internal::strip_ascii(collapsed, FIELD_END_CHARACTERS));
    const std::size_t length = core::code_point_count(cleaned);
    // Measured in code points after trimming, so quotation marks at the ends do not count. Too
    // long a value is refused, not shortened.
    if (length < MIN_FIELD_CHARS || length > max_chars) return std::nullopt;
    return cleaned;
}

}  // namespace

std::string _normalized_evidence_text(std::string_view value) {
    return internal::normalized_text(value);
}

std::optional<std::string> _clean_grounded_field(const nlohmann::json& value, std::size_t max_chars) {
    return clean_field(value, max_chars);
}

std::optional<std::string> _clean_grounded_field(const nlohmann::ordered_json& value, std::size_t max_chars) {
    return clean_field(value, max_chars);
}

std::optional<std::string> _validated_optional_grounded_field(const nlohmann::ordered_json& value,
                                                              std::string_view evidence_text) {
    if (value.is_null()) return std::nullopt;
    auto cleaned = _clean_grounded_field(value, SUMMARY_MAX_OPTIONAL_FIELD_CHARS);
    // Both sides are compared in normalised form, but the value returned keeps its own spelling.
    if (!cleaned || !internal::occurs_normalized(*cleaned, evidence_text)) return std::nullopt;
    return cleaned;
}

std::string _collapse_repeated_words(std::string_view value) {
    // The checks on both sides make it match whole words: "до до пятницы" is shortened, "на над"
    // is not. Case is ignored.
    static const internal::Pattern repeated(
        R"((?<![A-Za-zА-Яа-яЁё0-9_\-])([A-Za-zА-Яа-яЁё0-9_\-]+)(?:\s+\1(?![A-Za-zА-Яа-яЁё0-9_\-]))+)",
        internal::Pattern::ignore_case);
    std::string out;
    std::size_t kept = 0;
    for (const internal::PatternMatch& match : repeated.find_all(value)) {
        // The first group is the first occurrence of the word, so its spelling is the one kept.
        const auto [begin, end] = *match.groups[0];
        out.append(value.substr(kept, match.begin - kept));
        out.append(value.substr(begin, end - begin));
        kept = match.end;
    }
    out.append(value.substr(kept));
    return out;
}

std::unordered_set<std::string> _fact_content_tokens(std::string_view value) {
    return internal::content_tokens(value);
}

}  // namespace tindrel::summaries
