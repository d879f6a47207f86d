/*
 * Searches in lower-cased text, reports matches as code point ranges of the original, and turns
 * such ranges into marked HTML. The search first collects UTF-16 ranges, either straight from the
 * lowered text or through a table of origins when lowering changed the length, then converts them
 * to code points in a single pass. The HTML side converts the code points back to UTF-16 indexes
 * to cut the text into pieces, escaping each piece separately so that only its own tags reach the
 * label as markup.
 */
#include "ui/chat/search_highlight.h"

#include <QStringView>

namespace tindrel::ui {

namespace {

constexpr const char* ACTIVE_MATCH_STYLE = "background-color:#fb923c;color:#111827;border-radius:3px;";
constexpr const char* MATCH_STYLE = "background-color:#fde047;color:#111827;border-radius:3px;";

// The lower-cased text as UTF-16 units, and for each unit the UTF-16 index in the original text
// of the code point it comes from.
struct LoweredText {
    QString text;
    std::vector<qsizetype> source_unit;
};

// Lowers one code point at a time, so that each resulting unit can be traced to its source. For
// "İx" the lowered text has three units and source_unit is {0, 0, 1}.
LoweredText lowered_with_origins(const QString& text) {
    LoweredText lowered;
    lowered.text.reserve(text.size());
    lowered.source_unit.reserve(static_cast<std::size_t>(text.size()));
    for (qsizetype unit = 0; unit < text.size();) {
        // A surrogate pair is lowered as a whole, as its halves have no case mapping alone; an
        // unpaired half counts as one character.
        const qsizetype width = text.at(unit).isHighSurrogate() && unit + 1 < text.size() &&
                                        text.at(unit + 1).isLowSurrogate()
                                    ? 2
                                    : 1;
        const QString piece = text.mid(unit, width).toLower();
        lowered.text += piece;
        lowered.source_unit.insert(lowered.source_unit.end(), static_cast<std::size_t>(piece.size()), unit);
        unit += width;
    }
    return lowered;
}

// UTF-16 index of the code point `point` of the text (its size past the end).
qsizetype unit_of_code_point(const QString& text, std::int64_t point) {
    qsizetype unit = 0;
    for (std::int64_t seen = 0; seen < point && unit < text.size(); ++seen) {
        unit += text.at(unit).isHighSurrogate() && unit + 1 < text.size() && text.at(unit + 1).isLowSurrogate() ? 2 : 1;
    }
    return unit;
}

}  // namespace

std::vector<TextRange> find_query_ranges(const QString& text, const QString& query) {
    if (query.isEmpty()) return {};
    return find_lowered_query_ranges(text, text.toLower(), query.toLower());
}

std::vector<TextRange> find_lowered_query_ranges(const QString& text, const QString& whole, const QString& needle) {
    std::vector<TextRange> ranges;
    // The loops below move on by the needle's length, so an empty needle would never let them end.
    if (needle.isEmpty()) return ranges;
    // [start, end) in UTF-16 units of the original text.
    std::vector<std::pair<qsizetype, qsizetype>> units;
    if (whole.size() == text.size()) {
        // No letter changed its length: the lowered text's units are the text's own.
        if (whole.indexOf(needle) < 0) return ranges;
        for (qsizetype from = 0;;) {
            const qsizetype found = whole.indexOf(needle, from, Qt::CaseSensitive);
            if (found < 0) break;
            qsizetype end = found + needle.size();
            // A match never ends between the halves of a surrogate pair.
            if (end < text.size() && text.at(end).isLowSurrogate()) ++end;
            units.emplace_back(found, end);
            from = found + needle.size();
        }
    } else {
        const LoweredText lowered = lowered_with_origins(text);
        for (qsizetype from = 0;;) {
            const qsizetype found = lowered.text.indexOf(needle, from, Qt::CaseSensitive);
            if (found < 0) break;
            const qsizetype last = found + needle.size() - 1;
            // Both ends are mapped back through the origins. Searching "x" in "İx" finds unit 2 of
            // the lowered text, whose origin is 1, so the range is [1, 2) in the original.
            const qsizetype start = lowered.source_unit[static_cast<std::size_t>(found)];
            qsizetype end = lowered.source_unit[static_cast<std::size_t>(last)] + 1;
            if (end < text.size() && text.at(end).isLowSurrogate()) ++end;
            // A match that starts or ends inside the lowering of one letter still covers that letter once.
            if (units.empty() || start >= units.back().second) units.emplace_back(start, end);
            from = found + needle.size();
        }
    }
    // Code points, counted once along the text.
    ranges.reserve(units.size());
    std::int64_t points = 0;
    qsizetype at = 0;
    // The cursor only moves forward, which relies on the ranges being in ascending order. The low
    // half of a pair adds no point: for "b" in "😀ab" the units [3, 4) become the points [2, 3).
    const auto advance_to = [&](qsizetype unit) {
        for (; at < unit; ++at) {
            if (!(text.at(at).isLowSurrogate() && at > 0 && text.at(at - 1).isHighSurrogate())) ++points;
        }
    };
    for (const auto& [start, end] : units) {
        advance_to(start);
        const std::int64_t first = points;
        advance_to(end);
        ranges.push_back({first, points});
    }
    return ranges;
}

QString escape_bubble_html(const QString& text) {
    QString escaped;
    escaped.reserve(text.size() + text.size() / 8);
    // Every character replaced is a single UTF-16 unit, so going unit by unit leaves surrogate
    // pairs intact.
    for (const QChar character : text) {
        switch (character.unicode()) {
        case '&': escaped += QStringLiteral("&amp;"); break;
        case '<': escaped += QStringLiteral("&lt;"); break;
        case '>': escaped += QStringLiteral("&gt;"); break;
        case '"': escaped += QStringLiteral("&quot;"); break;
        case '\'': escaped += QStringLiteral("&#x27;"); break;
        case '\n': escaped += QStringLiteral("<br>"); break;
        default: escaped += character;
        }
    }
    return escaped;
}

// The ranges must be ascending and must not overlap, or text would be repeated. For "a<b" with the
// range [1, 2) the result is "a", a span holding "&lt;", then "b".
QString highlighted_text_html(const QString& text, const std::vector<TextRange>& ranges,
                              std::optional<std::int64_t> active_match_start) {
    QString html;
    qsizetype previous_end = 0;
    for (const TextRange& range : ranges) {
        const qsizetype start = unit_of_code_point(text, range.start);
        const qsizetype end = unit_of_code_point(text, range.end);
        html += escape_bubble_html(text.mid(previous_end, start - previous_end));
        html += QStringLiteral("<span style=\"");
        // Without an active match the comparison is false for each range, so all of them are
        // yellow.
        html += QLatin1String(active_match_start == range.start ? ACTIVE_MATCH_STYLE : MATCH_STYLE);
        html += QStringLiteral("\">");
        html += escape_bubble_html(text.mid(start, end - start));
        html += QStringLiteral("</span>");
        previous_end = end;
    }
    html += escape_bubble_html(text.mid(previous_end));
    return html;
}

}  // namespace tindrel::ui
