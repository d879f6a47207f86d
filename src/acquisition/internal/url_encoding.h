#pragma once

// Percent-encoding of URL parts as the hub's addresses need it.

#include <string>
#include <string_view>

namespace tindrel::acquisition::internal {

// Every byte as "%XX" (upper-case hex) except ASCII letters, digits, "_", ".", "-", "~" and the
// bytes listed in `keep`.
std::string percent_encode(std::string_view text, std::string_view keep = "/");

}  // namespace tindrel::acquisition::internal
