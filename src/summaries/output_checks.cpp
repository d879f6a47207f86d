/*
 * Decides whether a finished summary text may be kept. The final check removes reasoning blocks
 * once, then runs the length, repetition, heading and ending tests on that same stripped text and
 * stops at the first failure. The heading, ending and repeated-line tests split the text into
 * lines and normalise case, blanks and markup before comparing, while the word-loop test works on
 * a flat list of words. Nothing is kept between calls except the compiled patterns, which are
 * function-local constants built on first use.
 */
#include "summaries/output_checks.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "core/text.h"
#include "summaries/internal/pattern.h"
#include "summaries/internal/unicode_text.h"
#include "summaries/summary_constants.h"

namespace tindrel::summaries {

namespace {

using internal::Pattern;

constexpr std::size_t MIN_SUMMARY_CHARS = 20;
constexpr std::size_t MIN_LOOP_WORDS = 60;
// The count and the share must both be reached. In a text of 58 runs the count decides, as 12%
// would be only 7; from 101 runs on the share asks for more, so 200 runs need 24 repeats.
constexpr long long MIN_REPEATED_SEQUENCES = 12;
constexpr double MIN_REPEATED_SEQUENCE_SHARE = 0.12;
constexpr std::size_t MIN_LOOP_LINE_CHARS = 12;
constexpr std::size_t MIN_LOOP_LINES = 8;
// Five equal lines are enough for up to 14 counted lines (5/14 is about 0.357); with 15 the share
// drops to 0.333 and a sixth is needed.
constexpr long long MIN_REPEATED_LINES = 5;
constexpr double MIN_REPEATED_LINE_SHARE = 0.35;
constexpr std::size_t LONG_LAST_LINE_CHARS = 24;

// Words that leave a sentence open when it ends on them.
constexpr std::string_view DANGLING_WORDS[] = {"и",   "но",    "по",    "для",   "или",   "при",
                                               "что", "новой", "чтобы", "этого", "нового"};

// The views point into the caller's text, which must outlive them. The result has at least one
// element: an empty text gives one empty line, and "a\n" gives "a" and an empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    while (true) {
        const std::size_t end = text.find('\n', begin);
        lines.push_back(
            text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
        if (end == std::string_view::npos) break;
        begin = end + 1;
    }
    return lines;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The lower-cased words of the loop test: runs of letters, digits and underscores.
std::vector<std::string> loop_words(std::string_view text) {
    const std::string lower = core::unicode_lower(text);
    std::vector<std::string> words;
    std::string word;
    for (std::size_t pos = 0; pos < lower.size();) {
        std::size_t length = 0;
        const char32_t cp = core::decode_code_point(lower, pos, length);
        if (internal::is_word_character(cp)) {
            word.append(lower, pos, length);
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is gathered.
            word.clear();
        }
        pos += length;
    }
    // A word that runs up to the end of the text has no separator after it to store it in the
    // loop.
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// The most frequent run of n consecutive words and how many runs there are.
bool has_looping_sequence(const std::vector<std::string>& words, std::size_t n) {
    // Also protects the unsigned subtraction below, which would give zero or wrap around for fewer
    // than n words.
    if (words.size() < n) return false;
    std::unordered_map<std::string, long long> counts;
    long long highest = 0;
    // The windows overlap, moving on one word at a time, so a single word repeated four times
    // holds the same three-word run twice.
    for (std::size_t i = 0; i + n <= words.size(); ++i) {
        std::string key = words[i];
        for (std::size_t k = 1; k < n; ++k) {
            key += ' ';
            key += words[i + k];
        }
        highest = std::max(highest, ++counts[key]);
    }
    const auto sequences = static_cast<double>(words.size() - n + 1);
    return highest >= MIN_REPEATED_SEQUENCES &&
           static_cast<double>(highest) / sequences >= MIN_REPEATED_SEQUENCE_SHARE;
}

}  // namespace

std::string _strip_thinking_blocks(std::string_view text) {
    // The lazy match ends at the nearest closing tag, so an answer standing between two reasoning
    // blocks survives; a greedy one would swallow it.
    static const Pattern thinking(R"(<think>.*?</think>)", Pattern::ignore_case | Pattern::dot_all);
    const std::string repaired = core::repair_utf8(text);
    return std::string(core::strip_blanks(thinking.replace_all(repaired, "")));
}

bool _finish_reason_indicates_truncation(const std::optional<std::string>& reason) {
    if (!reason || reason->empty()) return false;
    const std::string value = core::unicode_lower(core::strip_blanks(*reason));
    if (std::find(SUMMARY_TRUNCATION_REASONS.begin(), SUMMARY_TRUNCATION_REASONS.end(), value) !=
        SUMMARY_TRUNCATION_REASONS.end()) {
        return true;
    }
    // Catches other spellings that contain the word. Of the listed reasons only "max_tokens"
    // depends on the lookup above.
    return value.find("length") != std::string::npos;
}

std::vector<std::string> _missing_required_headings(std::string_view text) {
    static const Pattern leading(R"(^[#*\-\s]+)");
    static const Pattern trailing(R"([:*\s]+$)");
    std::vector<std::string> headings;
    for (const std::string_view line : lines_of(text)) {
        // Reduces a line to its bare heading: "## Решения:" becomes "решения". Body lines go
        // through the same steps and are compared as well.
        std::string value = core::unicode_lower(core::strip_blanks(line));
        value = leading.replace_all(value, "");
        value = trailing.replace_all(value, "");
        headings.push_back(std::move(value));
    }
    std::vector<std::string> missing;
    for (const std::string_view heading : SUMMARY_REQUIRED_HEADINGS) {
        // A heading may be followed by more text, but only after a space: "решения по срокам"
        // counts as "решения", while "кратко: текст" does not count as "кратко". The position of
        // the heading in the text is not checked.
        const bool present = std::any_of(headings.begin(), headings.end(), [&](const std::string& line) {
            return line == heading ||
                   (line.size() > heading.size() && line.starts_with(heading) && line[heading.size()] == ' ');
        });
        if (!present) missing.emplace_back(heading);
    }
    return missing;
}

bool _looks_truncated_output(std::string_view text) {
    static const Pattern leading(R"(^[*\-\d.)\s]+)");
    static const Pattern not_word_character(R"([^\w\-])");
    const std::string_view value = core::strip_blanks(text);
    if (value.empty()) return true;
    if (ends_with(value, "...") || ends_with(value, "…")) return true;
    // These marks announce a continuation, so a text that stops right after a heading with a colon
    // is taken as cut off.
    for (const std::string_view last : {"—", "/", ",", "-", ":", ";"}) {
        if (ends_with(value, last)) return true;
    }
    // The value is trimmed and not empty, so the loop finds a last line with content.
    std::string_view last_line;
    for (const std::string_view line : lines_of(value)) {
        if (!core::strip_blanks(line).empty()) last_line = line;
    }
    // Drops list markers such as "- " or "2) ", so that the tests below see only the item's own
    // words.
    const std::string line(core::strip_blanks(leading.replace_all(last_line, "")));
    if (core::unicode_lower(line) == "нет данных") return false;
    // Length is counted in code points, since a Cyrillic letter takes two bytes. "Подготовить
    // отчёт к пятнице" has 27 and needs a closing mark; a shorter last line may end without one.
    if (core::code_point_count(line) >= LONG_LAST_LINE_CHARS) {
        constexpr std::string_view CLOSING[] = {".", "!", "?", ")", "]"};
        const bool closed = std::any_of(std::begin(CLOSING), std::end(CLOSING),
                                        [&](std::string_view end) { return ends_with(line, end); });
        if (!closed) return true;
    }
    // With blanks collapsed, the last space marks the start of the last word. Lines that passed
    // the closing-mark test come here too, and punctuation around the word is dropped before the
    // lookup.
    const std::string collapsed = core::collapse_blanks(line);
    const std::size_t space = collapsed.rfind(' ');
    const std::string last_word = not_word_character.replace_all(
        core::unicode_lower(space == std::string::npos ? collapsed : collapsed.substr(space + 1)), "");
    return std::find(std::begin(DANGLING_WORDS), std::end(DANGLING_WORDS), last_word) !=
           std::end(DANGLING_WORDS);
}

bool _is_repetitive_summary(std::string_view text) {
    const std::vector<std::string> words = loop_words(text);
    // This limit covers the line test below as well: a text under 60 words is not reported as
    // repetitive here, even if its lines repeat.
    if (words.size() < MIN_LOOP_WORDS) return false;
    for (const std::size_t n : {3U, 4U, 5U}) {
        if (has_looping_sequence(words, n)) return true;
    }
    return _has_repeated_line_loop(text);
}

bool _has_repeated_line_loop(std::string_view text) {
    std::vector<std::string> lines;
    for (const std::string_view line : lines_of(text)) {
        const std::string_view trimmed = core::strip_blanks(line);
        // Short lines are left out of both the count and the total, so a bare "Нет данных" (10
        // characters) under several headings does not look like a loop.
        if (core::code_point_count(trimmed) < MIN_LOOP_LINE_CHARS) continue;
        lines.push_back(core::collapse_blanks(core::unicode_lower(trimmed)));
    }
    if (lines.size() < MIN_LOOP_LINES) return false;
    std::map<std::string, long long> counts;
    long long highest = 0;
    for (const std::string& line : lines) highest = std::max(highest, ++counts[line]);
    return highest >= MIN_REPEATED_LINES &&
           static_cast<double>(highest) / static_cast<double>(lines.size()) >= MIN_REPEATED_LINE_SHARE;
}

std::optional<std::string> summary_validation_error(std::string_view text, SummaryTextChecks checks) {
    // Stripping comes first, so reasoning text can neither make up the length nor supply headings.
    const std::string value = _strip_thinking_blocks(text);
    if (core::code_point_count(value) < MIN_SUMMARY_CHARS) return "ответ слишком короткий";
    if (_is_repetitive_summary(value)) return "ответ похож на зацикленный повтор";
    if (checks.require_sections) {
        // All the missing headings go into one reason, for example "нет обязательных разделов:
        // решения, задачи".
        const std::vector<std::string> missing = _missing_required_headings(value);
        if (!missing.empty()) {
            std::string reason = "нет обязательных разделов: ";
            for (std::size_t i = 0; i < missing.size(); ++i) {
                if (i > 0) reason += ", ";
                reason += missing[i];
            }
            return reason;
        }
    }
    if (checks.cut_off_ending && _looks_truncated_output(value)) return "ответ оборвался";
    return std::nullopt;
}

}  // namespace tindrel::summaries
