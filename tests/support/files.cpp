/*
 * Moves whole files between disk and strings in binary mode, so line ends stay as they are, and
 * lists folders through std::filesystem.
 */
#include "support/files.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace tindrel::testing {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    // A bare name such as "a.txt" has an empty parent path, so there is no folder to create.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator promises no order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tindrel::testing
