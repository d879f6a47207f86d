#pragma once

// The settings file: one flat JSON object holding the keys of every settings record, plus keys
// no record knows, which every save keeps.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tindrel::settings {

inline constexpr const char* SETTINGS_FILE_NAME = "settings.json";

// The data directory joined with "settings.json".
std::filesystem::path settings_path();

// `path` when given, else settings_path().
std::filesystem::path settings_path_or_default(const std::optional<std::filesystem::path>& path);

// The file's top-level object, in the file's key order. Sets the file owner-only first (ignoring
// any failure); a missing or unreadable file, text that is not UTF-8 JSON, or a top-level value
// other than an object gives an empty object. Never throws.
nlohmann::ordered_json read_settings_object(const std::filesystem::path& path);

// The text the file holds for `object`: two-space indentation, keys sorted at every level,
// non-ASCII characters as they are, no newline at the end.
std::string serialize_settings_object(const nlohmann::ordered_json& object);

// Replaces the file with `object` atomically (owner-only). Throws AtomicWriteError.
void write_settings_object(const std::filesystem::path& path, const nlohmann::ordered_json& object);

}  // namespace tindrel::settings
