#pragma once

// Reading the values of the settings document for the records, and the summary record's reader
// (internal to the settings).

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "credentials/credential_store.h"
#include "settings/settings_document.h"
#include "settings/settings_records.h"

namespace tindrel::settings::internal {

// The value of a key a record owns: null when the key is missing, and null too (with a warning
// naming the key) when the file's value is one the document holds only as text, so the field
// takes its default.
const nlohmann::ordered_json& value_of(const SettingsDocument& document, const char* key);

// The summary settings from the document read from `target` (see load_summary_settings);
// rewrites `target` under the settings lock when API keys moved from the file into the store.
SummarySettings summary_settings_from(const std::filesystem::path& target, const SettingsDocument& document,
                                      credentials::CredentialStore* store);

}  // namespace tindrel::settings::internal
