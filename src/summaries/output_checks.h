#pragma once

// Tests of what the summary subsystem accepts: reasoning blocks removed from answers, cut-off
// finish reasons, and the checks of a finished summary text (length, looping repetition, the six
// headings, a cut-off ending).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tindrel::summaries {

// Which tests summary_validation_error() makes besides the length and the loop tests.
struct SummaryTextChecks {
    bool require_sections = true;  // the six headings must be there
    bool cut_off_ending = true;    // an ending that looks cut off fails
};

// The reason a finished summary is refused, or absent: "ответ слишком короткий" (under 20
// characters once reasoning blocks are gone), "ответ похож на зацикленный повтор", "нет
// обязательных разделов: " and the missing headings, "ответ оборвался"; the first failing test
// decides.
std::optional<std::string> summary_validation_error(std::string_view text, SummaryTextChecks checks = {});

// The text without any "<think>" … "</think>" span (tags in any letter case, across lines),
// trimmed. An unclosed tag stays.
std::string _strip_thinking_blocks(std::string_view text);

// True when a finish reason (trimmed, lower-cased) is one of SUMMARY_TRUNCATION_REASONS or
// contains "length"; an absent or empty reason is no truncation.
bool _finish_reason_indicates_truncation(const std::optional<std::string>& reason);

// The required headings no line of the text carries, in heading order.
std::vector<std::string> _missing_required_headings(std::string_view text);

bool _looks_truncated_output(std::string_view text);
bool _is_repetitive_summary(std::string_view text);
bool _has_repeated_line_loop(std::string_view text);

}  // namespace tindrel::summaries
