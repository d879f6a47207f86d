#pragma once

// URL-safe Base64 without padding (RFC 4648, section 5), as tokens, keys and PKCE values use it.

#include <optional>
#include <string>
#include <string_view>

namespace tindrel::core {

std::string base64url_encode(std::string_view bytes);

// Absent unless the text is canonical unpadded URL-safe Base64: only "A-Z a-z 0-9 - _", a length
// that is not 1 more than a multiple of 4, and zero bits where the last character has spare ones.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tindrel::core
