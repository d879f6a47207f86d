#pragma once

// Lenient readers of values that come from files the user may have edited by hand.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tindrel::core {

// A whole number from a JSON value: an integer unchanged, a fraction cut toward zero, a text
// holding a whole decimal number (optionally signed, blanks around it allowed) read, true and
// false as 1 and 0. Absent for null, other texts, lists, objects and non-finite numbers. Never
// throws. Numbers and number texts beyond the range of long long saturate at its bounds (every
// caller clamps).
std::optional<long long> int_or_none(const nlohmann::json& value);
std::optional<long long> int_or_none(const nlohmann::ordered_json& value);

// The same, with true and false counting as not convertible.
std::optional<long long> int_or_none_no_bool(const nlohmann::ordered_json& value);

// Clamps a whole number into the range of int.
int saturate_int(long long value);

// A JSON value that counts as "not given" for a text setting: null, false, 0, an empty text,
// an empty list or an empty object.
bool is_blank_value(const nlohmann::ordered_json& value);

// The text form of a JSON value for a text setting: a text as it is, an integer in its decimal
// form, a fraction in its shortest round-trip form, true as "True", lists and objects in their
// JSON form. Absent when is_blank_value() holds.
std::optional<std::string> text_or_none(const nlohmann::ordered_json& value);

}  // namespace tindrel::core
