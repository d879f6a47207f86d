#pragma once

#include <optional>
#include <string_view>

namespace tindrel::core {

// Nearest whole number with halves going to the even neighbour (62.5 -> 62, 187.5 -> 188),
// through std::nearbyint under the default rounding mode. Throws std::out_of_range for a value
// that is not finite or does not fit a long long, because casting such a double is undefined.
long long round_half_even(double value);

// The same, with absent instead of the exception.
std::optional<long long> try_round_half_even(double value);

// A number a platform reported, as an int: the value itself when it is finite, whole and within
// the range of int; absent otherwise (casting such a double would be undefined).
std::optional<int> whole_int(double value);

// The same, cut toward zero first (2.9 -> 2, -2.9 -> -2): absent only when the value is not finite
// or the cut value lies outside the range of int.
std::optional<int> truncated_int(double value);

// A text that holds one whole number: optional surrounding white space (ASCII or Unicode, as a
// trim of the text would remove), an optional "+" or "-", then ASCII digits only. Anything else,
// or a number outside the range of long long, gives absent.
std::optional<long long> parse_whole_number(std::string_view text);

// A text that holds one number: optional surrounding white space (as for parse_whole_number), an
// optional sign, then a decimal number with optional fraction and exponent ("30", "2.5", "1e3"),
// or "inf", "infinity" or "nan" in any case. Anything else (hexadecimal, digit separators, a
// second number) gives absent. Callers that want finite numbers test for them.
std::optional<double> parse_decimal_number(std::string_view text);

// Integer division rounded toward negative infinity (differs from '/' for negative operands).
// The divisor must not be 0.
long long floor_div(long long numerator, long long divisor);

}  // namespace tindrel::core
