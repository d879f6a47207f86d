#pragma once

// Lenient readers of one key of the settings object, and the summary record's reader (internal
// to the settings).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "credentials/credential_store.h"
#include "settings/settings_records.h"

namespace tindrel::settings::internal {

// The key's text, or `fallback` when the key is missing or holds a "not given" value.
std::string read_text(const nlohmann::ordered_json& object, const char* key, std::string_view fallback);
// The key's text, or absent likewise.
std::optional<std::string> read_optional_text(const nlohmann::ordered_json& object, const char* key);
// The key's whole number (saturated to int), or absent when missing or not convertible.
std::optional<int> read_int(const nlohmann::ordered_json& object, const char* key);
// The key's list with every entry as text, or absent when the value is not a list.
std::optional<std::vector<std::string>> read_text_list(const nlohmann::ordered_json& object, const char* key);
// The key's value, or null when missing.
const nlohmann::ordered_json& value_of(const nlohmann::ordered_json& object, const char* key);

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The summary settings from the object read from `target` (see load_summary_settings); writes
// `target` back when API keys moved from the file into the store.
SummarySettings summary_settings_from(const std::filesystem::path& target, nlohmann::ordered_json object,
                                      credentials::CredentialStore* store);

// A warning in the program log; a log that cannot be opened never fails a settings operation.
void log_warning(const std::string& message);
void log_info(const std::string& message);

}  // namespace tindrel::settings::internal
