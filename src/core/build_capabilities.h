#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tindrel::core {

// What the running build can do: read from the shipped "build-capabilities.json", else detected.
struct BuildCapabilities {
    std::string platform;
    std::string architecture;
    std::string audio_backend;
    std::string builtin_summary_accelerator;
    bool bundled_ffmpeg = false;
    bool bundled_ffprobe = false;
    bool bundled_parakeet_runtime = false;
    std::optional<std::string> source_revision;

    // The eight fields under their own names, in declaration order (absent revision: null).
    nlohmann::ordered_json to_dict() const;

    bool operator==(const BuildCapabilities&) const = default;
};

inline constexpr const char* BUILD_DESCRIPTION_FILE = "build-capabilities.json";

// Computed afresh on every call; never throws for a missing or broken resource.
BuildCapabilities build_capabilities();

// "cpu", "cuda" or "metal": what the llama.cpp library this process would load can use.
std::string probe_builtin_summary_accelerator();

// ---- the pieces, each usable on its own ----

// The running system: "linux", "win32" or "darwin", else the system's own name in lower case.
std::string system_platform();

// The record a build description gives, or absent when the value is not an object or lacks a
// required key ("platform", "architecture", "audio_backend").
std::optional<BuildCapabilities> capabilities_from_description(const nlohmann::json& description);

// Reads and interprets a description file; absent on any read, parse or content failure.
std::optional<BuildCapabilities> read_build_description(const std::filesystem::path& file);

// build_capabilities() against an explicit resource root: its description when usable, else
// detection.
BuildCapabilities build_capabilities_at(const std::filesystem::path& resource_root);

// Detection against an explicit resource root (tools: its "bin" folders, the executable's, PATH).
BuildCapabilities detect_build_capabilities(const std::filesystem::path& resource_root);

// True when a direct subfolder of ROOT/"parakeet-runtime" holds "bundle-manifest.json".
bool has_bundled_parakeet_runtime(const std::filesystem::path& resource_root);

// "cuda" when the folder holding the llama.cpp library (or its "ggml/backends0" subfolder, where
// Debian's ggml keeps its backends) holds a ggml CUDA backend library, else "cpu".
std::string accelerator_for_library_folder(const std::filesystem::path& folder);

// The folder of the llama.cpp library once loaded; absent when it cannot be loaded. The library
// is loaded at most once per process and stays loaded.
std::optional<std::filesystem::path> llama_library_folder();

// llama.cpp's own answer to whether it can offload to a GPU; absent when the library or the
// query is unavailable.
std::optional<bool> llama_supports_gpu_offload();

}  // namespace tindrel::core
