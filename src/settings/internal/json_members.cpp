/*
 * Splits the text of one JSON object into its top-level members in a single forward pass, checking
 * the grammar as it goes and building no value tree. The scanning methods share one position: each
 * starts where the last stopped and moves past what it accepts. Two outcomes stay separate: a
 * false or absent result is a grammar error and rejects the whole text, while a cleared plain flag
 * marks only the member being read and the scan goes on. Key tokens and values are returned as
 * views into the caller's text, so that text must outlive the result.
 */
#include "settings/internal/json_members.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace tindrel::settings::internal {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// UTF-8 of the code point; a surrogate gets the three-byte form UTF-8 itself does not allow.
void append_code_point(std::string& out, std::uint32_t code_point) {
    // U+00E9 takes the two-byte branch: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits 0x29
    // give 0xA9. A lone 0xD800 takes the three-byte branch and becomes ED A0 80.
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

bool is_high_surrogate(std::uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(std::uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// A zero that a fraction or exponent token only reached by underflow ("1e-999") is not the
// number written.
bool has_nonzero_digit_before_exponent(std::string_view token) {
    for (const char c : token) {
        // Exponent digits say nothing about whether the number is zero: "0e5" is a true zero,
        // while "1e-999" has already returned true at its '1'.
        if (c == 'e' || c == 'E') return false;
        if (c >= '1' && c <= '9') return true;
    }
    return false;
}

// Whether a number token, already known to follow the JSON grammar, reads into a 64-bit integer
// (no fraction or exponent) or a finite double (otherwise) without losing what was written.
bool number_is_plain(std::string_view token) {
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if (token.find_first_of(".eE") == std::string_view::npos) {
        // The sign picks the type, so the accepted range runs from -9223372036854775808 to
        // 18446744073709551615. An integer outside it gives a range error and counts as not plain.
        if (token.front() == '-') {
            long long value = 0;
            const auto [end, error] = std::from_chars(first, last, value);
            return error == std::errc() && end == last;
        }
        unsigned long long value = 0;
        const auto [end, error] = std::from_chars(first, last, value);
        return error == std::errc() && end == last;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last || !std::isfinite(value)) return false;
    // "0.0" passes as a real zero; a zero result from a token with a nonzero digit before its
    // exponent does not.
    return value != 0 || !has_nonzero_digit_before_exponent(token);
}

// A cursor for one scan: the position starts at 0 and is not rewound after a failure, so each text
// needs a new instance.
class Scanner {
public:
    Scanner(std::string_view text, std::size_t max_plain_depth) : text_(text), max_depth_(max_plain_depth) {}

    std::optional<std::vector<JsonMember>> object();

private:
    bool at_end() const { return pos_ >= text_.size(); }
    // '\0' at the end; a NUL byte is never valid where peek() is asked, so the two never mix.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    // A mismatch leaves the position alone, which lets callers try one character after another,
    // such as ',' and then a closing bracket.
    bool consume(char c) {
        if (at_end() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    void skip_space() {
        while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }
    std::optional<std::uint32_t> hex4_at(std::size_t at) const;
    // With a null `decoded` the string is only checked. The `plain` flags here and below are only
    // ever cleared, so one flag can gather the findings of a whole nested value.
    bool string(std::string* decoded, bool& plain);
    bool number(bool& plain);
    bool word(std::string_view expected);
    bool value(bool& plain);

    std::string_view text_;
    std::size_t max_depth_;
    std::size_t pos_ = 0;
};

// Takes its own offset and leaves pos_ alone, so string() can look at a second escape before
// deciding to consume it.
std::optional<std::uint32_t> Scanner::hex4_at(std::size_t at) const {
    if (at + 4 > text_.size()) return std::nullopt;
    std::uint32_t unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int digit = hex_digit(text_[i]);
        if (digit < 0) return std::nullopt;
        unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    return unit;
}

bool Scanner::string(std::string* decoded, bool& plain) {
    if (!consume('"')) return false;
    while (!at_end()) {
        const char c = text_[pos_++];
        if (c == '"') return true;
        // Without the cast, bytes of 0x80 and above would be negative where char is signed, and
        // multi-byte UTF-8 would be rejected as control characters.
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (c != '\\') {
            if (decoded) decoded->push_back(c);
            continue;
        }
        if (at_end()) return false;
        const char escape = text_[pos_++];
        char simple = 0;
        switch (escape) {
            case '"':
            case '\\':
            case '/':
                simple = escape;
                break;
            case 'b':
                simple = '\b';
                break;
            case 'f':
                simple = '\f';
                break;
            case 'n':
                simple = '\n';
                break;
            case 'r':
                simple = '\r';
                break;
            case 't':
                simple = '\t';
                break;
            case 'u': {
                const auto unit = hex4_at(pos_);
                if (!unit) return false;
                pos_ += 4;
                std::uint32_t code_point = *unit;
                const auto next = pos_ + 1 < text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u'
                                      ? hex4_at(pos_ + 2)
                                      : std::nullopt;
                if (is_high_surrogate(code_point) && next && is_low_surrogate(*next)) {
                    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*next - 0xDC00);
                    pos_ += 6;
                } else if (is_high_surrogate(code_point) || is_low_surrogate(code_point)) {
                    plain = false;
                }
                if (decoded) append_code_point(*decoded, code_point);
                continue;
            }
            default:
                return false;
        }
        if (decoded) decoded->push_back(simple);
    }
    return false;
}

bool Scanner::number(bool& plain) {
    const std::size_t start = pos_;
    consume('-');
    // A leading zero ends the integer part, so "01" stops after the '0' and the caller fails on
    // the '1', which is neither a separator nor a closing bracket.
    if (peek() == '0') {
        ++pos_;
    } else if (is_digit(peek())) {
        while (is_digit(peek())) ++pos_;
    } else {
        return false;
    }
    if (consume('.')) {
        if (!is_digit(peek())) return false;
        while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++pos_;
        if (peek() == '+' || peek() == '-') ++pos_;
        if (!is_digit(peek())) return false;
        while (is_digit(peek())) ++pos_;
    }
    if (!number_is_plain(text_.substr(start, pos_ - start))) plain = false;
    return true;
}

bool Scanner::word(std::string_view expected) {
    // Only the prefix is compared; "trueish" passes here and fails at the separator check that
    // follows.
    if (text_.substr(pos_, expected.size()) != expected) return false;
    pos_ += expected.size();
    return true;
}

// One value of any depth: the containers still open are kept in a list, not on the call stack.
bool Scanner::value(bool& plain) {
    std::vector<char> open;  // '{' or '[' of each container entered and not yet closed
    enum class Next { value, key, after_value };
    Next next = Next::value;
    while (true) {
        // Tested before white space is skipped, so the position rests just after the value's last
        // character and the caller's slice holds no trailing space. It also guarantees that
        // open.back() below has an element.
        if (next == Next::after_value && open.empty()) return true;
        skip_space();
        switch (next) {
            case Next::value: {
                const char c = peek();
                if (c == '{' || c == '[') {
                    ++pos_;
                    open.push_back(c);
                    // With a limit of 2, [[1]] stays plain and [[[1]]] does not; a bare number or
                    // string has depth 0.
                    if (open.size() > max_depth_) plain = false;
                    skip_space();
                    // An empty container is accepted only right after its opening bracket. After a
                    // comma a key or value must follow, so "[1,]" fails.
                    if (consume(c == '{' ? '}' : ']')) {
                        open.pop_back();
                        next = Next::after_value;
                    } else {
                        next = c == '{' ? Next::key : Next::value;
                    }
                    break;
                }
                bool ok = false;
                if (c == '"') {
                    ok = string(nullptr, plain);
                } else if (c == '-' || is_digit(c)) {
                    ok = number(plain);
                } else if (c == 't') {
                    ok = word("true");
                } else if (c == 'f') {
                    ok = word("false");
                } else if (c == 'n') {
                    ok = word("null");
                }
                // Also covers a character that starts no value and the end of the text, since no
                // branch above sets `ok` for them.
                if (!ok) return false;
                next = Next::after_value;
                break;
            }
            case Next::key:
                if (!string(nullptr, plain)) return false;
                skip_space();
                if (!consume(':')) return false;
                next = Next::value;
                break;
            case Next::after_value:
                if (consume(',')) {
                    next = open.back() == '{' ? Next::key : Next::value;
                } else if (consume(open.back() == '{' ? '}' : ']')) {
                    open.pop_back();
                } else {
                    return false;
                }
                break;
        }
    }
}

std::optional<std::vector<JsonMember>> Scanner::object() {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    skip_space();
    if (!consume('{')) return std::nullopt;
    std::vector<JsonMember> members;
    skip_space();
    // "{}" gives an empty list, which callers can tell from the absent result of a malformed text.
    if (!consume('}')) {
        while (true) {
            skip_space();
            JsonMember member;
            const std::size_t key_start = pos_;
            if (!string(&member.key, member.key_is_text)) return std::nullopt;
            member.key_token = text_.substr(key_start, pos_ - key_start);
            skip_space();
            if (!consume(':')) return std::nullopt;
            skip_space();
            const std::size_t value_start = pos_;
            if (!value(member.value_is_plain)) return std::nullopt;
            member.value = text_.substr(value_start, pos_ - value_start);
            // Repeated keys are not merged: each occurrence gets its own entry.
            members.push_back(std::move(member));
            skip_space();
            if (consume(',')) continue;
            if (consume('}')) break;
            return std::nullopt;
        }
    }
    skip_space();
    // Anything but white space after the closing brace rejects the text, even though every member
    // was read.
    if (!at_end()) return std::nullopt;
    return members;
}

}  // namespace

std::optional<std::vector<JsonMember>> scan_json_object(std::string_view text, std::size_t max_plain_depth) {
    return Scanner(text, max_plain_depth).object();
}

}  // namespace tindrel::settings::internal
