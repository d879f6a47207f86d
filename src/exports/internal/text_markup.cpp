/*
 * Builds and cuts plain strings for the text formats: it replaces the characters special to HTML,
 * joins fields into a CSV record and splits a text at its line breaks. The functions share no
 * state and do not call one another. Escaping and CSV joining return new strings, while the split
 * returns views into its argument, so the text passed to it must outlive the result.
 */
#include "exports/internal/text_markup.h"

#include "core/text.h"

namespace tindrel::exports::internal {

// Each input character is looked at once, so the "&" of an inserted reference is not escaped
// again, but a text that already holds "&lt;" comes out as "&amp;lt;". The bytes of a multi-byte
// UTF-8 character match no case and are copied unchanged.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The fields a, b"c and an empty one give a,"b""c", and CR LF: only the second is quoted, and the
// empty one leaves nothing after its comma. An empty field list gives a bare CR LF.
std::string csv_record(const std::vector<std::string_view>& fields) {
    std::string out;
    if (fields.size() == 1 && fields.front().empty()) return "\"\"\r\n";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        const std::string_view field = fields[i];
        if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
            out += field;
            continue;
        }
        out += '"';
        for (const char c : field) {
            // The extra quote goes in just before the field's own, so a reader takes the pair as
            // one character and not as the end of the field.
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    out += "\r\n";
    return out;
}

// "a\n\nb" gives "a", "" and "b"; "a\n" gives only "a"; an empty text gives no lines at all.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = 0;
        // Breaks are compared as code points, not bytes: the Cyrillic letter U+0445 is stored as
        // D1 85, and a bytewise test for 0x85 would cut it in half. The loop advances by the
        // decoded length, so it relies on that length being at least 1.
        const char32_t cp = core::decode_code_point(text, pos, length);
        const bool is_break = cp == U'\n' || cp == U'\r' || cp == U'\v' || cp == U'\f' ||
                              (cp >= 0x1C && cp <= 0x1E) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
        if (!is_break) {
            pos += length;
            continue;
        }
        // The view ends before the break, so no line carries its own line end.
        lines.push_back(text.substr(start, pos - start));
        pos += length;
        // The LF after a CR belongs to the same break; without this step CR LF would add an empty
        // line.
        if (cp == U'\r' && pos < text.size() && text[pos] == '\n') ++pos;
        start = pos;
    }
    // Only a text that does not end in a break has a rest to add here.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace tindrel::exports::internal
