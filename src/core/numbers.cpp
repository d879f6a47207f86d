/*
 * Converts doubles and texts to numbers, giving absent where a result would not fit or a text is
 * not one number as a whole. Range is tested before a cast or multiplication, since overflow there
 * is undefined. round_half_even wraps its absent-giving form and throws instead, as floor_div does
 * for its two impossible inputs.
 */
#include "core/numbers.h"

#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/text.h"

namespace tindrel::core {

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
    // Restored before the range test, so the early return below leaves the caller's mode in place
    // too.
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

std::optional<int> truncated_int(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double cut = std::trunc(value);
    // Both limits of int are exact as doubles. Cutting comes first, which lets 2147483647.9
    // through as 2147483647.
    if (cut < static_cast<double>(std::numeric_limits<int>::min()) ||
        cut > static_cast<double>(std::numeric_limits<int>::max()))
        return std::nullopt;
    return static_cast<int>(cut);
}

std::optional<int> whole_int(double value) {
    if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
    return truncated_int(value);
}

long long round_half_even(double value) {
    if (auto rounded = try_round_half_even(value)) {
        return *rounded;
    }
    throw std::out_of_range("value cannot be rounded to a whole number: " + std::to_string(value));
}

std::optional<double> parse_decimal_number(std::string_view text) {
    std::string_view body = strip_blanks(text);
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    // from_chars takes no sign of its own here, so "+-1" and "--1" stay refused.
    if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
    double value = 0.0;
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    // The whole body must be used up: "0x10" stops after the 0 and is refused. A number too large
    // for a double, such as "1e999", sets the error.
    if (error != std::errc() || end != body.data() + body.size()) return std::nullopt;
    return negative ? -value : value;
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
        // Tests the next step before taking it; the division rounds toward zero, which is the
        // exact bound for negative values. With -922337203685477580 so far, a digit 8 passes and
        // lands on min_value, while a digit 9 makes the bound -922337203685477579 and is refused.
        if (accumulated < (min_value + digit) / 10) {
            return std::nullopt;
        }
        accumulated = accumulated * 10 - digit;
    }
    if (negative) {
        return accumulated;
    }
    // Without a minus sign, "9223372036854775808" ends here; negating it would overflow.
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
    // '/' cuts toward zero, so an inexact quotient is one too high when the signs differ: -7 / 2
    // gives -3 with remainder -1 and becomes -4. For -7 / -2 the remainder and divisor are both
    // negative and 3 stands.
    if (remainder != 0 && ((remainder < 0) != (divisor < 0))) {
        --quotient;
    }
    return quotient;
}

}  // namespace tindrel::core
