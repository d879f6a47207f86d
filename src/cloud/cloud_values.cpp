/*
 * Turns loose JSON and caller arguments into checked values. Tolerant readers answer unusable
 * input with a default or nothing, while strict ones throw, so the choice of function decides
 * whether a bad value stops the work. The timestamp writers all end in epoch_iso(), which gives
 * them one text form, and the field checks look keys up through member(), where a missing key
 * reads as JSON null.
 */
#include "cloud/cloud_values.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "cloud/cloud_failure.h"
#include "core/iso_time.h"
#include "core/numbers.h"
#include "core/text.h"
#include "core/uuid.h"
#include "core/wall_clock.h"

namespace tindrel::cloud {

namespace {

// member() hands out references to this, so it has to outlive the call; a local null would dangle.
const nlohmann::json NULL_VALUE = nullptr;

// Booleans give nothing, since nlohmann::json does not count them as numbers. The result may be
// NaN or infinite; the caller tests that.
std::optional<double> number_of(const nlohmann::json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return core::parse_decimal_number(value.get_ref<const std::string&>());
    return std::nullopt;
}

}  // namespace

// The result points into `object` or at the shared null, so `object` must outlive it. A non-object
// reads like a missing key, so lookups can be nested.
const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return NULL_VALUE;
    const auto entry = object.find(key);
    return entry == object.end() ? NULL_VALUE : *entry;
}

std::string epoch_iso(double seconds) {
    return core::utc_timestamp_text(seconds);
}

std::string datetime_iso(std::optional<double> seconds) {
    return epoch_iso(seconds.value_or(core::wall_clock_seconds()));
}

std::string iso_timestamp_text(std::string_view text) {
    const auto parsed = core::parse_iso_datetime(core::strip_blanks(text));
    if (!parsed) throw std::invalid_argument("Timestamp is not an ISO 8601 date and time");
    // This is empty for a time without an offset. With one, the text is rewritten in UTC:
    // 2024-05-01T12:00:00+02:00 becomes 2024-05-01T10:00:00Z.
    const auto seconds = core::epoch_seconds(*parsed);
    if (!seconds) throw std::invalid_argument("Timestamp must include a UTC offset");
    return epoch_iso(*seconds);
}

std::string iso_timestamp(const nlohmann::json& value) {
    if (!value.is_string()) throw std::invalid_argument("Timestamp must be a string");
    return iso_timestamp_text(value.get_ref<const std::string&>());
}

double timestamp(const nlohmann::json& value, double default_value) {
    std::optional<double> seconds;
    if (value.is_number()) {
        seconds = value.get<double>();
    } else if (value.is_string()) {
        if (const auto parsed =
                core::parse_iso_datetime(core::strip_blanks(value.get_ref<const std::string&>())))
            seconds = core::epoch_seconds_or_local(*parsed);
    }
    // Catches both what could not be read and a number that is NaN or infinite. `default_value`
    // itself is not tested, and optional_timestamp() relies on that.
    if (!seconds || !std::isfinite(*seconds)) return default_value;
    return *seconds;
}

std::optional<double> optional_timestamp(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    // NaN marks an unusable value: timestamp() returns a value it read only when that is finite,
    // so NaN can come from this default alone.
    const double seconds = timestamp(value, std::numeric_limits<double>::quiet_NaN());
    if (std::isnan(seconds)) return std::nullopt;
    return seconds;
}

std::string uuid_string_text(std::string_view value, std::string_view label) {
    const auto uuid = core::parse_uuid(value);
    if (!uuid) throw invalid_response("Cloud response contains an invalid " + std::string(label));
    return core::uuid_text(*uuid);
}

std::string uuid_string(const nlohmann::json& value, std::string_view label) {
    if (!value.is_string())
        throw invalid_response("Cloud response contains an invalid " + std::string(label));
    return uuid_string_text(value.get_ref<const std::string&>(), label);
}

std::optional<std::string> optional_uuid_string(const nlohmann::json& value, std::string_view label) {
    // Only null counts as absent; a number or a malformed text still throws.
    if (value.is_null()) return std::nullopt;
    return uuid_string(value, label);
}

std::int64_t local_dialog_id(std::int64_t value) {
    if (value < 1) throw std::invalid_argument("local_dialog_id must be a positive integer");
    return value;
}

std::string dialog_title(std::string_view value, std::int64_t id) {
    const std::string_view trimmed = core::strip_blanks(value);
    if (trimmed.empty()) return "Dialog " + std::to_string(id);
    return core::first_code_points(trimmed, MAX_DIALOG_TITLE_CHARACTERS);
}

std::int64_t nonnegative_int(const nlohmann::json& value, std::int64_t default_value) {
    std::optional<long long> number;
    if (value.is_number_integer()) {
        // is_number_integer() is true for unsigned values too. One above INT64_MAX, such as
        // 9223372036854775808, does not fit the result and leads to the default.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            number = std::nullopt;
        } else {
            number = value.get<std::int64_t>();
        }
    } else if (value.is_number_float()) {
        // Cut before the sign test, so -0.5 becomes 0 and is accepted, while -1.5 becomes -1 and
        // gives the default. The 9.0e18 limit stays below 2^63, past which the conversion to long
        // long is undefined.
        const double real = std::trunc(value.get<double>());
        if (std::isfinite(real) && std::fabs(real) < 9.0e18) number = static_cast<long long>(real);
    } else if (value.is_string()) {
        number = core::parse_whole_number(value.get_ref<const std::string&>());
    }
    if (!number || *number < 0) return default_value;
    return *number;
}

double bounded_seconds(std::optional<double> value, double default_value, double minimum, double maximum) {
    // The bounds themselves pass: with 1 to 60, 60 is kept and 61 gives the default. NaN needs the
    // isfinite() test, as both comparisons are false for it.
    if (!value || !std::isfinite(*value) || *value < minimum || *value > maximum) return default_value;
    return *value;
}

std::optional<std::string> optional_string(const nlohmann::json& value) {
    std::string text;
    if (value.is_string()) {
        text = std::string(core::strip_blanks(value.get_ref<const std::string&>()));
    } else if (value.is_number() || value.is_boolean()) {
        text = value.dump();
    } else {
        return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<double> optional_probability(const nlohmann::json& value) {
    if (value.is_boolean()) return std::nullopt;
    const auto number = number_of(value);
    if (!number || !std::isfinite(*number) || *number < 0.0 || *number > 1.0) return std::nullopt;
    return *number;
}

const nlohmann::json& response_object(const nlohmann::json& value, std::string_view operation) {
    if (!value.is_object())
        throw invalid_response("Cloud response for " + std::string(operation) + " is not an object");
    return value;
}

const nlohmann::json& object_field(const nlohmann::json& value, std::string_view key,
                                   std::string_view operation) {
    // A `value` that is no object, a missing key and a field of another type all end in the same
    // error; an empty object passes.
    const nlohmann::json& field = member(value, key);
    if (!field.is_object()) {
        throw invalid_response("Cloud response for " + std::string(operation) + " has no valid " +
                               std::string(key));
    }
    return field;
}

std::string string_field(const nlohmann::json& value, std::string_view key, std::string_view operation) {
    const nlohmann::json& field = member(value, key);
    if (!field.is_string() || core::strip_blanks(field.get_ref<const std::string&>()).empty()) {
        throw invalid_response("Cloud response for " + std::string(operation) + " has no valid " +
                               std::string(key));
    }
    return field.get<std::string>();
}

std::vector<std::pair<std::string, std::string>> string_mapping(const nlohmann::json* value,
                                                                std::string_view label) {
    std::vector<std::pair<std::string, std::string>> mapping;
    if (value == nullptr || value->is_null()) return mapping;
    const auto invalid = [&] {
        return invalid_response("Cloud response contains invalid " + std::string(label));
    };
    if (!value->is_object()) throw invalid();
    // One entry that is not a string rejects the whole mapping. The pairs come out sorted by key,
    // the order in which nlohmann::json keeps an object.
    for (const auto& [key, entry] : value->items()) {
        if (!entry.is_string()) throw invalid();
        mapping.emplace_back(key, entry.get<std::string>());
    }
    return mapping;
}

}  // namespace tindrel::cloud
