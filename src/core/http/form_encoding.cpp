/*
 * Writes and reads the name=value&name=value text of URL-encoded forms. Encoding works byte by
 * byte; parsing splits at the separators first and decodes afterwards, so an escaped "&" or "="
 * inside a value does not split it. Order and repeated names are kept in both directions.
 */
#include "core/http/url.h"

#include "core/text.h"

namespace tindrel::core::http {

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// A character outside ASCII becomes one escape for each of its UTF-8 bytes: "é" gives "%C3%A9".
void append_encoded(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (is_unreserved(byte)) {
            out.push_back(c);
        } else if (byte == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0x0f]);
        }
    }
}

// Returns -1 for a character that is no hexadecimal digit, which decoded() uses to test an escape
// before taking it.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            // Needs two digits after the sign: "%41" gives 4 * 16 + 1 = 65, "A". An incomplete or
            // malformed escape stays as it stands, so "100%" is unchanged.
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    // Applied to the whole result, because one character may be spread over several escapes.
    return repair_utf8(out);
}

}  // namespace

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // Even a field with empty name and value has written "=", so a non-empty text reliably
        // means that a field came before.
        if (!out.empty()) out.push_back('&');
        append_encoded(out, name);
        out.push_back('=');
        append_encoded(out, value);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_fields(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (text.empty()) return fields;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('&', start);
        const std::string_view field =
            text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        // Only the first "=" separates: "a=b=c" gives the name "a" and the value "b=c".
        const std::size_t equals = field.find('=');
        if (field.empty()) {
            // "a=1&&b=2": nothing between two separators is no field
        } else if (equals == std::string_view::npos) {
            // A name without "=" counts as a field with an empty value.
            fields.emplace_back(decoded(field), std::string());
        } else {
            fields.emplace_back(decoded(field.substr(0, equals)), decoded(field.substr(equals + 1)));
        }
        // The last piece has no separator after it; leaving here keeps npos + 1 from wrapping
        // round to 0 and starting over.
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return fields;
}

}  // namespace tindrel::core::http
