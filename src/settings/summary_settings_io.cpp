// Loading and saving the summary settings, whose API keys live in the credential store.

#include <map>

#include "core/logging.h"
#include "settings/internal/settings_fields.h"
#include "settings/internal/settings_read.h"
#include "settings/settings_file.h"
#include "settings/settings_io.h"

namespace tindrel::settings {

using namespace tindrel::credentials;

using namespace internal;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* PROFILES_KEY = "summary_api_profiles";

// Every key of the record but the profiles, which carry the API keys and are read and written
// apart.
const SettingsField<SummarySettings> SUMMARY_FIELDS[] = {
    field<&SummarySettings::backend>("summary_backend"),
    field<&SummarySettings::model_name>("summary_model_name"),
    field<&SummarySettings::device_mode>("summary_device_mode"),
    field<&SummarySettings::device_index>("summary_device_index"),
    field<&SummarySettings::local_gguf_path>("summary_local_gguf_path"),
    field<&SummarySettings::api_provider>("summary_api_provider"),
    {"summary_context_tokens",
     [](const Json& value, SummarySettings& record) {
         record.context_tokens = normalize_summary_context_tokens(value);
     },
     [](const SummarySettings& record) { return Json(record.context_tokens); }},
};

CredentialStore& store_or_default(credentials::CredentialStore* store) {
    return store != nullptr ? *store : default_credential_store();
}

// The profiles of the file's "summary_api_profiles" object by the profile rule, and the key each
// provider's winning entry holds (an older file's).
struct FileProfiles {
    SummaryApiProfileMap profiles = summary_api_default_profiles();
    std::map<std::string, std::string> legacy_keys;
};

FileProfiles read_file_profiles(const SettingsDocument& document) {
    FileProfiles result;
    const Json& profiles = value_of(document, PROFILES_KEY);
    if (!profiles.is_object()) return result;
    for (const auto& [key, payload] : profiles.items()) {
        if (!payload.is_object()) continue;
        SummaryApiProfile profile = summary_api_profile_from_mapping(key, payload);
        for (auto& [id, slot] : result.profiles) {
            if (id == profile.provider) slot = profile;
        }
        result.legacy_keys[profile.provider] = profile.api_key;
    }
    return result;
}

// Removes "api_key" from every file entry that counts as one of `providers`. True when it did.
bool drop_file_keys(SettingsDocument& document, const std::set<std::string>& providers) {
    bool changed = false;
    Json* profiles = document.find(PROFILES_KEY);
    if (profiles == nullptr || !profiles->is_object()) return false;
    for (auto& [key, payload] : profiles->items()) {
        if (!payload.is_object() || !payload.contains("api_key")) continue;
        if (providers.count(summary_api_provider_by_id(key).provider_id) != 0) {
            payload.erase("api_key");
            changed = true;
        }
    }
    return changed;
}

std::string failure_text(const CredentialResult& result) {
    std::string text(credential_status_name(result.status));
    if (!result.detail.empty()) text += ": " + result.detail;
    return text;
}

// Puts one provider's key where it belongs: a key into the store (or, when the store refuses it,
// into the store's session memory, with a warning); an empty key deletes the entry, unless the
// key was never read. The settings file never receives a key.
void keep_api_key(CredentialStore& store, const std::string& provider, const std::string& key, bool unread) {
    const std::string account = summary_api_key_account(provider);
    SessionSecrets& session = store.session_secrets();
    if (!key.empty()) {
        const CredentialResult saved = store.save_secret(CREDENTIAL_SERVICE, account, key);
        if (saved.ok()) {
            session.forget(CREDENTIAL_SERVICE, account);
            return;
        }
        session.remember(CREDENTIAL_SERVICE, account, key);
        core::log_quietly(spdlog::level::warn,
                          "The API key of summary provider " + provider +
                              " could not be saved in the credential store (" + failure_text(saved) +
                              "); it is kept for this session only and not written to the settings file");
        return;
    }
    if (unread) return;  // the key was never read, so it was not cleared either
    session.forget(CREDENTIAL_SERVICE, account);
    const CredentialResult deleted = store.delete_secret(CREDENTIAL_SERVICE, account);
    if (!deleted.ok()) {
        core::log_quietly(spdlog::level::warn, "The API key of summary provider " + provider +
                                                   " could not be deleted from the credential store (" +
                                                   failure_text(deleted) + ")");
    }
}

}  // namespace

namespace internal {

SummarySettings summary_settings_from(const std::filesystem::path& target, const SettingsDocument& document,
                                      credentials::CredentialStore* store_arg) {
    SummarySettings record = read_fields<SummarySettings>(document, SUMMARY_FIELDS);
    FileProfiles file = read_file_profiles(document);
    CredentialStore& store = store_or_default(store_arg);
    std::set<std::string> moved;  // providers whose file key is no longer needed in the file
    for (auto& [provider, profile] : file.profiles) {
        const std::string& file_key = file.legacy_keys[provider];
        const std::string account = summary_api_key_account(provider);
        // A key the store refused earlier in this session is the user's latest one.
        const auto session_key = store.session_secrets().find(CREDENTIAL_SERVICE, account);
        const CredentialResult loaded = store.load_secret(CREDENTIAL_SERVICE, account);
        if (loaded.ok()) {
            profile.api_key = loaded.secret;
            if (!file_key.empty()) moved.insert(provider);  // the store's key is the current one
        } else if (loaded.status == CredentialStatus::not_found) {
            profile.api_key = file_key;
            if (!file_key.empty() && !session_key) {
                const CredentialResult saved = store.save_secret(CREDENTIAL_SERVICE, account, file_key);
                if (saved.ok()) {
                    moved.insert(provider);
                    core::log_quietly(spdlog::level::info,
                                      "Moved the API key of summary provider " + provider +
                                          " from the settings file to the credential store");
                } else {
                    core::log_quietly(spdlog::level::warn,
                                      "The API key of summary provider " + provider +
                                          " could not be moved to the credential store (" +
                                          failure_text(saved) + "); it stays in the settings file for now");
                }
            }
        } else {
            profile.api_key = file_key;
            if (file_key.empty() && !session_key) record.unread_api_keys.insert(provider);
        }
        if (session_key) profile.api_key = *session_key;
    }
    record.api_profiles = std::move(file.profiles);

    if (!moved.empty()) {
        try {
            // Read afresh under the lock, so a save made since the document was read is kept.
            update_settings_file(target, [&](SettingsDocument& fresh) { return drop_file_keys(fresh, moved); });
        } catch (const std::exception& error) {
            core::log_quietly(spdlog::level::warn,
                              std::string("Could not remove moved API keys from the settings file: ") +
                                  error.what());
        }
    }
    return record.normalized();
}

}  // namespace internal

SummarySettings load_summary_settings(const OptionalPath& path, credentials::CredentialStore* store) {
    const auto target = settings_path_or_default(path);
    return summary_settings_from(target, read_settings_document(target), store);
}

void save_summary_settings(const SummarySettings& record, const OptionalPath& path,
                           credentials::CredentialStore* store_arg) {
    const SummarySettings r = record.normalized();
    CredentialStore& store = store_or_default(store_arg);
    // The store is asked before the file lock is taken: a slow store never holds up other saves.
    Json profiles = Json::object();
    for (const auto& [provider, profile] : *r.api_profiles) {
        keep_api_key(store, provider, profile.api_key, r.unread_api_keys.count(provider) != 0);
        profiles[provider] = Json(profile.to_json());
    }
    update_settings_file(settings_path_or_default(path), [&](SettingsDocument& document) {
        write_fields<SummarySettings>(document, r, SUMMARY_FIELDS);
        document.set(PROFILES_KEY, profiles);
        return true;
    });
}

}  // namespace tindrel::settings
