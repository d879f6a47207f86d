#include "core/numbers.h"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace tindrel::core {

namespace {

// The code points a Unicode-aware trim treats as white space.
bool is_blank_code_point(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Length of the UTF-8 sequence starting at text[pos] when it is a well-formed blank, else 0.
std::size_t blank_length_at(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return is_blank_code_point(lead) ? 1 : 0;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t smallest = 0;  // below it the sequence is an overlong form, which is no UTF-8
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
        smallest = 0x800;
    } else {
        return 0;  // no blank lies outside the first three UTF-8 lengths
    }
    if (pos + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    return cp >= smallest && is_blank_code_point(cp) ? length : 0;
}

// Start of the UTF-8 sequence that ends just before `end`, or `end` when none can.
std::size_t sequence_start_before(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    int steps = 0;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && steps < 3) {
        --start;
        ++steps;
    }
    return start;
}

}  // namespace

std::optional<long long> try_round_half_even(double value) {
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    // Keep the caller's floating-point environment as it is, but round under the default mode.
    const int previous_mode = std::fegetround();
    if (previous_mode != FE_TONEAREST) {
        std::fesetround(FE_TONEAREST);
    }
    const double rounded = std::nearbyint(value);
    if (previous_mode != FE_TONEAREST) {
        std::fesetround(previous_mode);
    }
    // 2^63 is exactly representable; every double below it (and at or above -2^63) fits.
    constexpr double limit = 9223372036854775808.0;
    if (rounded >= limit || rounded < -limit) {
        return std::nullopt;
    }
    return static_cast<long long>(rounded);
}

long long round_half_even(double value) {
    if (auto rounded = try_round_half_even(value)) {
        return *rounded;
    }
    throw std::out_of_range("value cannot be rounded to a whole number: " + std::to_string(value));
}

std::optional<long long> parse_whole_number(std::string_view text) {
    const std::string_view body = strip_blanks(text);
    if (body.empty()) {
        return std::nullopt;
    }
    std::size_t pos = 0;
    bool negative = false;
    if (body[0] == '+' || body[0] == '-') {
        negative = body[0] == '-';
        pos = 1;
    }
    if (pos == body.size()) {
        return std::nullopt;
    }
    // Accumulate as a negative number so that the most negative long long is reachable.
    constexpr long long min_value = std::numeric_limits<long long>::min();
    long long accumulated = 0;
    for (; pos < body.size(); ++pos) {
        const char c = body[pos];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = c - '0';
        if (accumulated < (min_value + digit) / 10) {
            return std::nullopt;
        }
        accumulated = accumulated * 10 - digit;
    }
    if (negative) {
        return accumulated;
    }
    if (accumulated == min_value) {
        return std::nullopt;
    }
    return -accumulated;
}

long long floor_div(long long numerator, long long divisor) {
    if (divisor == 0) {
        throw std::invalid_argument("floor_div by zero");
    }
    if (numerator == std::numeric_limits<long long>::min() && divisor == -1) {
        throw std::out_of_range("floor_div overflows");
    }
    long long quotient = numerator / divisor;
    const long long remainder = numerator % divisor;
    if (remainder != 0 && ((remainder < 0) != (divisor < 0))) {
        --quotient;
    }
    return quotient;
}

std::string_view strip_blanks(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = blank_length_at(text, begin);
        if (length == 0) {
            break;
        }
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = sequence_start_before(text, end);
        if (start < begin || blank_length_at(text, start) != end - start) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++count;
    }
    return count;
}

}  // namespace tindrel::core
