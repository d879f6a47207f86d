#pragma once

// Checks of names that arrive from the hub or from the caller before they become paths.

#include <string>
#include <string_view>

namespace tindrel::acquisition::internal {

// A relative "/"-separated path of plain components: not empty, no leading "/", no empty, "." or
// ".." component, no backslash or NUL byte, no component the platform reads as a root or drive.
bool is_safe_repo_path(std::string_view repo_path);

// The name in double quotes for a message: control bytes, quotes and backslashes escaped,
// ill-formed UTF-8 repaired, so whatever the peer sent stays readable on one line.
std::string quoted_name(std::string_view name);

}  // namespace tindrel::acquisition::internal
