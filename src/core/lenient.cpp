/*
 * Turns JSON values of any type into whole numbers or texts, answering with an absent value
 * instead of an error when the type does not fit. The number readers share one template that
 * branches on the JSON type and differ only in whether booleans count. The text reader first drops
 * blank values, so its later branches see only values that say something.
 */
#include "core/lenient.h"

#include <cmath>
#include <limits>

#include "core/numbers.h"
#include "core/text.h"

namespace tindrel::core {

namespace {

constexpr long long LL_MAX = std::numeric_limits<long long>::max();
constexpr long long LL_MIN = std::numeric_limits<long long>::min();

std::optional<long long> from_double(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
    const double cut = std::trunc(value);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (cut >= 9223372036854775808.0) return LL_MAX;
    // Strictly below, because -2^63 itself still fits.
    if (cut < -9223372036854775808.0) return LL_MIN;
    return static_cast<long long>(cut);
}

// A text that spells a whole number too large for long long (sign and ASCII digits only)
// saturates like a huge JSON number does, so the callers' clamps apply to it as well.
std::optional<long long> from_text(std::string_view text) {
    // A failure here may mean no number or one too large; the scan below tells them apart. Thirty
    // nines saturate at the upper bound, while "-" and "12a" are absent.
    if (const auto number = parse_whole_number(text)) return number;
    std::string_view body = strip_blanks(text);
    const bool negative = !body.empty() && body.front() == '-';
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
    if (body.empty()) return std::nullopt;
    for (const char c : body) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return negative ? LL_MIN : LL_MAX;
}

template <typename Json>
std::optional<long long> read_whole(const Json& value, bool booleans) {
    try {
        if (value.is_boolean()) {
            if (!booleans) return std::nullopt;
            return value.template get<bool>() ? 1 : 0;
        }
        // Asked before is_number_integer(), which also holds for unsigned values; those above the
        // signed range would not survive the plain conversion.
        if (value.is_number_unsigned()) {
            const auto number = value.template get<unsigned long long>();
            return number > static_cast<unsigned long long>(LL_MAX) ? LL_MAX : static_cast<long long>(number);
        }
        if (value.is_number_integer()) return value.template get<long long>();
        if (value.is_number_float()) return from_double(value.template get<double>());
        if (value.is_string()) return from_text(value.template get_ref<const std::string&>());
    } catch (...) {
        // A reader of untrusted values never throws.
    }
    return std::nullopt;
}

}  // namespace

std::optional<long long> int_or_none(const nlohmann::json& value) {
    return read_whole(value, true);
}

std::optional<long long> int_or_none(const nlohmann::ordered_json& value) {
    return read_whole(value, true);
}

std::optional<long long> int_or_none_no_bool(const nlohmann::ordered_json& value) {
    return read_whole(value, false);
}

int saturate_int(long long value) {
    if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

bool is_blank_value(const nlohmann::ordered_json& value) {
    if (value.is_null()) return true;
    if (value.is_boolean()) return !value.get<bool>();
    // Also true for -0.0.
    if (value.is_number_float()) return value.get<double>() == 0.0;
    if (value.is_number()) return value == 0;
    if (value.is_string()) return value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object()) return value.empty();
    return false;
}

std::optional<std::string> text_or_none(const nlohmann::ordered_json& value) {
    if (is_blank_value(value)) return std::nullopt;
    if (value.is_string()) return value.get<std::string>();
    // Only true gets here, as false is blank.
    if (value.is_boolean()) return std::string("True");
    // Written on one line; invalid UTF-8 is replaced, where the default error handler would throw.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tindrel::core
