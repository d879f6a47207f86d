#pragma once

// Names of files that sit beside another file (its partial copy, its state, a temporary file
// before a rename) within the 255 bytes that file systems allow for one name.

#include <cstddef>
#include <string>
#include <string_view>

namespace tindrel::core {

// The longest name most file systems take, in bytes.
inline constexpr std::size_t FILE_NAME_LIMIT = 255;

// prefix + name + suffix when that fits FILE_NAME_LIMIT; otherwise the name is cut (never inside a
// UTF-8 sequence) and followed by "~" and 16 hexadecimal digits of its SHA-256, so that the
// siblings of two long names that begin alike stay apart. The same parts always give the same name.
std::string fitting_file_name(std::string_view prefix, std::string_view name, std::string_view suffix);

}  // namespace tindrel::core
