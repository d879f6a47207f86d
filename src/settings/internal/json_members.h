#pragma once

// The members of a JSON object exactly as a text holds them, read without recursion, so that a
// value nested any number of levels deep, a number beyond what a double holds or a lone
// surrogate escape is still seen as the valid JSON it is and can be written back unchanged.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tindrel::settings::internal {

// One member of the top-level object.
struct JsonMember {
    // The key decoded; a lone surrogate escape becomes its three-byte form, so such a key still
    // has an identity of its own (it never equals a key the program knows).
    std::string key;
    // The key as written, quotes included.
    std::string_view key_token;
    // The key decodes to well-formed UTF-8 (no lone surrogate escape).
    bool key_is_text = true;
    // The value as written, from its first to its last character.
    std::string_view value;
    // The value is nested at most `max_plain_depth` levels, each of its numbers is an integer that
    // fits 64 bits or a fraction a double holds, and each of its texts is Unicode text; such a
    // value reads into a JSON library value without losing anything.
    bool value_is_plain = true;
};

// The members of the one object `text` holds (UTF-8, an optional byte-order mark first, white
// space around it), in the order written; absent when the text is not exactly one JSON object
// (RFC 8259). The bytes are not checked for UTF-8 here.
std::optional<std::vector<JsonMember>> scan_json_object(std::string_view text, std::size_t max_plain_depth);

}  // namespace tindrel::settings::internal
