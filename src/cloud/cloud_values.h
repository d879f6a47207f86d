#pragma once

// The value rules of cloud processing: the one timestamp text it sends and stores, local dialog
// ids, titles and UUIDs, tolerant readers of optional values from the service, and the checks of
// answer shapes. A failed answer check is invalid_response() (INVALID_CLOUD_RESPONSE); a bad
// argument of the caller is std::invalid_argument.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tindrel::cloud {

inline constexpr std::size_t MAX_DIALOG_TITLE_CHARACTERS = 500;

// "2024-05-01T10:00:00Z", with ".ffffff" only when the microseconds are not zero (rounded to the
// nearest microsecond, halves to even). std::invalid_argument "Timestamp must be finite".
std::string epoch_iso(double seconds);
// Now when absent.
std::string datetime_iso(std::optional<double> seconds);
// A stored or given timestamp text in the form above: it must be a text (else "Timestamp must be
// a string") and carry a UTC offset ("Timestamp must include a UTC offset"); "Z" reads as UTC.
std::string iso_timestamp(const nlohmann::json& value);
std::string iso_timestamp_text(std::string_view text);
// Seconds from a service value: absent or null gives the default, a number is seconds, a text is
// ISO 8601 (without an offset read in the computer's time zone); anything unusable or not finite
// gives the default.
double timestamp(const nlohmann::json& value, double default_value);
std::optional<double> optional_timestamp(const nlohmann::json& value);

// The canonical lower-case UUID of a text in any usual form; else invalid_response
// "Cloud response contains an invalid {label}".
std::string uuid_string(const nlohmann::json& value, std::string_view label);
std::string uuid_string_text(std::string_view value, std::string_view label);
// Absent for null; else as uuid_string.
std::optional<std::string> optional_uuid_string(const nlohmann::json& value, std::string_view label);

// std::invalid_argument "local_dialog_id must be a positive integer" below 1.
std::int64_t local_dialog_id(std::int64_t value);
// Trimmed; "Dialog {id}" when empty; at most 500 characters.
std::string dialog_title(std::string_view value, std::int64_t local_dialog_id);
// An integer, a number cut toward zero, or a text holding an integer; anything else (booleans
// included) or a negative result gives the default.
std::int64_t nonnegative_int(const nlohmann::json& value, std::int64_t default_value);
// The value when it lies in [minimum, maximum]; else the default (never clamped).
double bounded_seconds(std::optional<double> value, double default_value, double minimum, double maximum);
// The value's text, trimmed (numbers in their JSON form); absent for null, blank texts, lists and
// objects.
std::optional<std::string> optional_string(const nlohmann::json& value);
// A number (or a numeric text) from 0 to 1; else absent.
std::optional<double> optional_probability(const nlohmann::json& value);

// The answer checks; `operation` names the call in the message.
const nlohmann::json& response_object(const nlohmann::json& value, std::string_view operation);
const nlohmann::json& object_field(const nlohmann::json& value, std::string_view key,
                                   std::string_view operation);
// The text, untrimmed; it must be non-blank.
std::string string_field(const nlohmann::json& value, std::string_view key, std::string_view operation);
// Absent or null gives none; else an object of texts only ("Cloud response contains invalid {label}").
std::vector<std::pair<std::string, std::string>> string_mapping(const nlohmann::json* value,
                                                                std::string_view label);

// The member, or null when absent (the readers above take null for absent).
const nlohmann::json& member(const nlohmann::json& object, std::string_view key);

}  // namespace tindrel::cloud
