#pragma once

// Which files count as media, finding them in a chosen file or folder, the file chooser's filter,
// and the outside programs (ffmpeg, ffprobe) that every media step runs.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tindrel::recognition {

// Lower-case file extensions of media files.
inline constexpr std::array<std::string_view, 16> SUPPORTED_MEDIA_EXTENSIONS{
    ".aac", ".avi", ".m4a", ".mka", ".mkv", ".mov", ".mp3", ".mp4",
    ".oga", ".ogg", ".wma", ".aiff", ".flac", ".opus", ".webm", ".wav"};

// The program to run for "ffmpeg" or "ffprobe": the shipped one or the one on the search path
// (bundled_tool_path), else the bare name, which then fails to start when it is missing.
std::filesystem::path media_tool_program(const std::string& name);

// The names among "ffmpeg" and "ffprobe", in that order, that are found nowhere. Media import is
// refused while the list is not empty.
std::vector<std::string> missing_media_tools();

// A regular file whose extension, lower-cased, is supported.
bool is_supported_media_file(const std::filesystem::path& path);

// A supported file: itself; a folder: every supported file below it at any depth, sorted by the
// path relative to the folder written with forward slashes and lower-cased; anything else (an
// unsupported file, a missing path) nothing. Folders that cannot be read are passed over.
std::vector<std::filesystem::path> discover_media_files(const std::filesystem::path& path);

// "Media files (*.aac *.aiff ...);;All files (*)", the extensions sorted.
std::string media_filter();

}  // namespace tindrel::recognition
