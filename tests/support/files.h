#pragma once

// Whole-file reads and writes and folder listings, as tests arrange and inspect files.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tindrel::testing {

// The whole file, bytes as they are; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes the file as it is given, creating its folder.
void write_file(const std::filesystem::path& path, std::string_view text);

// The names in the folder, sorted; a folder that cannot be listed fails the call.
std::vector<std::string> names_in(const std::filesystem::path& folder);

}  // namespace tindrel::testing
