#pragma once

// JSON from peers, parsed with a bound on its nesting, so a hostile answer of "[[[[..." cannot
// exhaust the stack or memory of the one who reads it.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tindrel::core {

inline constexpr int DEFAULT_JSON_DEPTH_LIMIT = 64;

// The parsed value, or absent when the text is not JSON (nlohmann's strict grammar: UTF-8 only,
// no NaN, no trailing text) or nests arrays and objects deeper than `max_depth`. Never throws
// for bad input.
std::optional<nlohmann::json> parse_json_bounded(std::string_view text,
                                                 int max_depth = DEFAULT_JSON_DEPTH_LIMIT);

}  // namespace tindrel::core
