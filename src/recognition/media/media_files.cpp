/*
 * Finds media files by extension in a file or folder, and names the outside tools and the
 * chooser's filter. Discovery and the filter read the same extension table, so a new entry there
 * changes both; entries must be lower case with their dot, since a file's extension is lower-cased
 * before the comparison.
 */
#include "recognition/media/media_files.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/resources.h"
#include "core/text.h"

namespace tindrel::recognition {

namespace fs = std::filesystem;

std::filesystem::path media_tool_program(const std::string& name) {
    return core::bundled_tool_path(name).value_or(fs::path(name));
}

std::vector<std::string> missing_media_tools() {
    std::vector<std::string> missing;
    for (const char* name : {"ffmpeg", "ffprobe"}) {
        if (!core::bundled_tool_path(name)) missing.emplace_back(name);
    }
    return missing;
}

bool is_supported_media_file(const fs::path& path) {
    std::error_code ec;
    // With an error code, a missing path gives false instead of an exception.
    if (!fs::is_regular_file(path, ec)) return false;
    const std::string extension = core::ascii_lower(path.extension().string());
    return std::find(SUPPORTED_MEDIA_EXTENSIONS.begin(), SUPPORTED_MEDIA_EXTENSIONS.end(), extension) !=
           SUPPORTED_MEDIA_EXTENSIONS.end();
}

std::vector<fs::path> discover_media_files(const fs::path& path) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        if (is_supported_media_file(path)) return {path};
        return {};
    }
    if (!fs::is_directory(path, ec)) return {};
    std::vector<std::pair<std::string, fs::path>> found;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    // An error sets ec and ends the walk, keeping the files found so far.
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (!is_supported_media_file(it->path())) continue;
        // The key for "B/Talk.MP3" is "b/talk.mp3"; files whose keys are equal are ordered by
        // their real path.
        found.emplace_back(core::unicode_lower(it->path().lexically_relative(path).generic_string()), it->path());
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> files;
    files.reserve(found.size());
    for (auto& [key, file] : found) files.push_back(std::move(file));
    return files;
}

std::string media_filter() {
    std::vector<std::string_view> sorted(SUPPORTED_MEDIA_EXTENSIONS.begin(), SUPPORTED_MEDIA_EXTENSIONS.end());
    // The table is not in alphabetical order (".aiff" stands after ".wma"), so a copy is sorted.
    std::sort(sorted.begin(), sorted.end());
    std::string patterns;
    for (std::string_view extension : sorted) {
        if (!patterns.empty()) patterns += ' ';
        patterns += "*";
        patterns += extension;
    }
    return "Media files (" + patterns + ");;All files (*)";
}

}  // namespace tindrel::recognition
