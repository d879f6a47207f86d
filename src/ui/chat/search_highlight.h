#pragma once

// Finding a search text in an utterance and showing its occurrences marked, as rich text built
// only from escaped pieces of the utterance.

#include <cstdint>
#include <optional>
#include <vector>

#include <QString>

namespace tindrel::ui {

// [start, end) in code points of the text searched.
struct TextRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const TextRange&) const = default;
};

// Case-insensitive (full Unicode lower-casing), non-overlapping occurrences of `query` in `text`,
// in ascending order; none for an empty query. The offsets refer to `text` itself, also where
// lower-casing changes a letter's length.
std::vector<TextRange> find_query_ranges(const QString& text, const QString& query);

// The same search where the caller already holds `text.toLower()` as `lowered_text` and the
// lower-cased query as `lowered_query`.
std::vector<TextRange> find_lowered_query_ranges(const QString& text, const QString& lowered_text,
                                                 const QString& lowered_query);

// HTML escaping of outside text for a rich-text label: & < > " ' become character references and
// a line feed a line break.
QString escape_bubble_html(const QString& text);

// The text, escaped, with each range in a marked span: orange for the range that starts at
// `active_match_start`, yellow for the others.
QString highlighted_text_html(const QString& text, const std::vector<TextRange>& ranges,
                              std::optional<std::int64_t> active_match_start);

}  // namespace tindrel::ui
