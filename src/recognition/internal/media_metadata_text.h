#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tindrel::recognition::internal {

// Longest metadata text kept, in characters.
inline constexpr std::size_t MEDIA_METADATA_MAX_CHARACTERS = 160;

// A metadata value of a media file (codec, layout, language, title) as the program shows it: its
// text with only printable characters left (no control, format, unassigned or separator
// characters besides the ordinary blank, so no line breaks or tabs), surrounding blanks removed,
// cut to its first 160 characters. Absent when nothing is left.
std::optional<std::string> clean_metadata_text(const nlohmann::ordered_json& value);

}  // namespace tindrel::recognition::internal
