#pragma once

// The settings file: one flat JSON object holding the keys of every settings record, plus keys
// no record knows, which every save keeps as they are.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "settings/settings_document.h"

namespace tindrel::settings {

inline constexpr const char* SETTINGS_FILE_NAME = "settings.json";
// A file larger than this is not read (a settings file holds a few kilobytes).
inline constexpr std::uintmax_t MAX_SETTINGS_FILE_BYTES = 32u << 20;

// The settings file's lock could not be taken: the lock file cannot be opened, or another save
// held the lock longer than a save waits.
class SettingsLockError : public std::runtime_error {
public:
    SettingsLockError(const std::filesystem::path& lock_file, const std::string& what, int error_number = 0);
};

// The data directory joined with "settings.json".
std::filesystem::path settings_path();

// `path` when given, else settings_path().
std::filesystem::path settings_path_or_default(const std::optional<std::filesystem::path>& path);

// The lock file of a settings file: its name with ".lock" added, in the same folder.
std::filesystem::path settings_lock_path(const std::filesystem::path& settings_file);

// The file's object. A regular file is first made owner-only (any failure ignored). A missing or
// unreadable file, anything but a regular file (a FIFO or a device is never opened for a
// blocking read), a file beyond MAX_SETTINGS_FILE_BYTES, text that is not UTF-8 or not one JSON
// object gives an empty document; a regular file that gives none (blanks only aside) is logged
// as a warning naming it. Never throws, blocks or recurses into the file's values.
SettingsDocument read_settings_document(const std::filesystem::path& path);

// Replaces the file with the document's text atomically (owner-only). Throws AtomicWriteError.
void write_settings_document(const std::filesystem::path& path, const SettingsDocument& document);

// One read-modify-write of the file under the settings lock (every thread and process of the
// program takes it): reads the file afresh, lets `change` edit the document, and writes it back
// when `change` returns true. A regular file that cannot be read is first moved aside to
// "settings.json.corrupt-SECONDS-HEX8" (owner-only, never over an existing file; logged with both
// paths), so what the user wrote in it is never lost; the new file then holds only what `change`
// wrote. Throws SettingsLockError, AtomicWriteError, std::filesystem::filesystem_error (the
// unreadable file could not be moved) and whatever `change` throws (the file is then left as it
// was).
void update_settings_file(const std::filesystem::path& path,
                          const std::function<bool(SettingsDocument&)>& change);

}  // namespace tindrel::settings
