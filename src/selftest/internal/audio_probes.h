#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tindrel::selftest::internal {

// The streaming Silero detector is built with its defaults and classifies one frame of silence;
// its probability must lie in 0..1.
std::string silero_probe();

// The capture backend of `platform_name` (the running platform when absent) exists, and on Linux
// the PulseAudio programs it runs are found by `find_tool`.
using ToolFinder = std::function<std::optional<std::filesystem::path>(const std::string&)>;
std::string audio_backend_probe(const std::optional<std::string>& platform_name, const ToolFinder& find_tool);

}  // namespace tindrel::selftest::internal
