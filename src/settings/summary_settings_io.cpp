// Loading and saving the summary settings, whose API keys live in the credential store.

#include <map>

#include "core/lenient.h"
#include "settings/settings_file.h"
#include "settings/settings_io.h"
#include "settings/internal/settings_read.h"

namespace tindrel::settings {

using namespace tindrel::core;
using namespace tindrel::credentials;

using namespace internal;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* PROFILES_KEY = "summary_api_profiles";

CredentialStore& store_or_default(credentials::CredentialStore* store) {
    return store != nullptr ? *store : default_credential_store();
}

// The profiles of the file's "summary_api_profiles" object by the profile rule, and the key each
// provider's winning entry holds (an older file's).
struct FileProfiles {
    SummaryApiProfileMap profiles = summary_api_default_profiles();
    std::map<std::string, std::string> legacy_keys;
};

FileProfiles read_file_profiles(const Json& object) {
    FileProfiles result;
    const Json& profiles = value_of(object, PROFILES_KEY);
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
bool drop_file_keys(Json& object, const std::set<std::string>& providers) {
    bool changed = false;
    const auto it = object.find(PROFILES_KEY);
    if (it == object.end() || !it->is_object()) return false;
    for (auto& [key, payload] : it->items()) {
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

void warn_not_stored(const std::string& provider, const CredentialResult& result) {
    log_warning("The API key of summary provider " + provider +
                " could not be saved in the credential store (" + failure_text(result) +
                "); it is kept for this session only and not written to the settings file");
}

}  // namespace

namespace internal {

SummarySettings summary_settings_from(const std::filesystem::path& target, Json object,
                                      credentials::CredentialStore* store_arg) {
    const SummarySettings defaults;
    SummarySettings record;
    record.backend = read_text(object, "summary_backend", defaults.backend);
    record.model_name = read_text(object, "summary_model_name", defaults.model_name);
    record.device_mode = read_text(object, "summary_device_mode", defaults.device_mode);
    record.device_index = read_int(object, "summary_device_index");
    record.local_gguf_path = read_optional_text(object, "summary_local_gguf_path");
    record.api_provider = read_text(object, "summary_api_provider", defaults.api_provider);
    record.context_tokens = normalize_summary_context_tokens(value_of(object, "summary_context_tokens"));

    FileProfiles file = read_file_profiles(object);
    CredentialStore& store = store_or_default(store_arg);
    std::set<std::string> moved;  // providers whose file key is no longer needed in the file
    for (auto& [provider, profile] : file.profiles) {
        const std::string& file_key = file.legacy_keys[provider];
        const std::string account = summary_api_key_account(provider);
        const CredentialResult loaded = store.load_secret(CREDENTIAL_SERVICE, account);
        if (loaded.ok()) {
            profile.api_key = loaded.secret;
            if (!file_key.empty()) moved.insert(provider);  // the store's key is the current one
        } else if (loaded.status == CredentialStatus::not_found) {
            profile.api_key = file_key;
            if (!file_key.empty()) {
                const CredentialResult saved = store.save_secret(CREDENTIAL_SERVICE, account, file_key);
                if (saved.ok()) {
                    moved.insert(provider);
                    log_info("Moved the API key of summary provider " + provider +
                             " from the settings file to the credential store");
                } else {
                    log_warning("The API key of summary provider " + provider +
                                " could not be moved to the credential store (" + failure_text(saved) +
                                "); it stays in the settings file for now");
                }
            }
        } else {
            profile.api_key = file_key;
            if (file_key.empty()) record.unread_api_keys.insert(provider);
        }
    }
    record.api_profiles = std::move(file.profiles);

    if (!moved.empty() && drop_file_keys(object, moved)) {
        try {
            write_settings_object(target, object);
        } catch (const std::exception& error) {
            log_warning(std::string("Could not remove moved API keys from the settings file: ") +
                        error.what());
        }
    }
    return record.normalized();
}

}  // namespace internal

SummarySettings load_summary_settings(const OptionalPath& path, credentials::CredentialStore* store) {
    const auto target = settings_path_or_default(path);
    return summary_settings_from(target, read_settings_object(target), store);
}

void save_summary_settings(const SummarySettings& record, const OptionalPath& path,
                           credentials::CredentialStore* store_arg) {
    const SummarySettings r = record.normalized();
    const auto target = settings_path_or_default(path);
    Json object = read_settings_object(target);
    const FileProfiles old_file = read_file_profiles(object);
    CredentialStore& store = store_or_default(store_arg);

    Json profiles = Json::object();
    for (const auto& [provider, profile] : *r.api_profiles) {
        const std::string account = summary_api_key_account(provider);
        bool keep_file_key = false;
        if (!profile.api_key.empty()) {
            const CredentialResult saved = store.save_secret(CREDENTIAL_SERVICE, account, profile.api_key);
            if (!saved.ok()) {
                warn_not_stored(provider, saved);
                keep_file_key = true;  // an older file's key stays until the store has taken one
            }
        } else if (r.unread_api_keys.count(provider) != 0) {
            keep_file_key = true;  // the key was never read, so it was not cleared either
        } else {
            const CredentialResult deleted = store.delete_secret(CREDENTIAL_SERVICE, account);
            if (!deleted.ok()) {
                log_warning("The API key of summary provider " + provider +
                            " could not be deleted from the credential store (" + failure_text(deleted) +
                            ")");
            }
        }
        Json entry = Json(profile.to_json());
        if (keep_file_key) {
            const auto old_key = old_file.legacy_keys.find(provider);
            if (old_key != old_file.legacy_keys.end() && !old_key->second.empty()) {
                entry["api_key"] = old_key->second;
            }
        }
        profiles[provider] = std::move(entry);
    }

    object["summary_model_name"] = r.model_name;
    object["summary_backend"] = r.backend;
    object["summary_device_mode"] = r.device_mode;
    object["summary_device_index"] = or_null(r.device_index);
    object["summary_local_gguf_path"] = or_null(r.local_gguf_path);
    object["summary_api_provider"] = r.api_provider;
    object["summary_context_tokens"] = r.context_tokens;
    object[PROFILES_KEY] = std::move(profiles);
    write_settings_object(target, object);
}

}  // namespace tindrel::settings
