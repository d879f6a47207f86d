#pragma once

#include <filesystem>
#include <string>

namespace tindrel::recognition::internal {

// A file as ffmpeg and ffprobe must be given it: "file:" and its absolute path, so that no name
// ("-i.wav", "http:x.mp4", "concat:a|b") is read as an option or as another protocol.
inline std::string ffmpeg_file_input(const std::filesystem::path& path) {
    return "file:" + std::filesystem::absolute(path).string();
}

}  // namespace tindrel::recognition::internal
