#pragma once

// Loading and saving each settings record. A load reads the whole file afresh and picks its
// record's keys (it never fails, blocks or crashes; a value it cannot hold gives the field's
// default). A save takes the settings lock (shared by every thread and process of the program),
// reads the whole file afresh, replaces only its record's keys and writes the whole object back
// atomically, keeping every other key as the file had it; errors of the lock and of the write
// (SettingsLockError, AtomicWriteError) reach the caller.

#include <filesystem>
#include <optional>

#include "credentials/credential_store.h"
#include "settings/settings_records.h"

namespace tindrel::settings {

using OptionalPath = std::optional<std::filesystem::path>;

TranscriptionSettings load_transcription_settings(const OptionalPath& path = std::nullopt);
ModelDownloadSettings load_model_download_settings(const OptionalPath& path = std::nullopt);
UiSettings load_ui_settings(const OptionalPath& path = std::nullopt);
ProcessingSettings load_processing_settings(const OptionalPath& path = std::nullopt);
ChatExportSettings load_chat_export_settings(const OptionalPath& path = std::nullopt);
SummaryExportSettings load_summary_export_settings(const OptionalPath& path = std::nullopt);

void save_transcription_settings(const TranscriptionSettings& record,
                                 const OptionalPath& path = std::nullopt);
void save_model_download_settings(const ModelDownloadSettings& record,
                                  const OptionalPath& path = std::nullopt);
void save_ui_settings(const UiSettings& record, const OptionalPath& path = std::nullopt);
void save_processing_settings(const ProcessingSettings& record, const OptionalPath& path = std::nullopt);
void save_chat_export_settings(const ChatExportSettings& record, const OptionalPath& path = std::nullopt);
void save_summary_export_settings(const SummaryExportSettings& record,
                                  const OptionalPath& path = std::nullopt);

// The summary settings keep their API keys in the credential store under CREDENTIAL_SERVICE,
// account "summary-api-key:" + provider id, never in the file. `store` null: the platform store.
//
// Load: a provider's key is the one the store refused earlier in this process (its session
// memory), else its store entry; when the store holds none or does not answer, the key an older
// file still holds. Such a file key moves into the store at the first load where the store takes
// it, and is then removed from the file.
SummarySettings load_summary_settings(const OptionalPath& path = std::nullopt,
                                      credentials::CredentialStore* store = nullptr);

// Save: a non-empty key is saved in the store, an empty one deletes the entry, except for the
// providers in unread_api_keys whose key is still empty (their entry is left alone). A key the
// store refuses is logged as a warning (never the key itself) and kept in the store's session
// memory for the rest of the process. The file never receives a key: one that an older file held
// leaves it with this save.
void save_summary_settings(const SummarySettings& record, const OptionalPath& path = std::nullopt,
                           credentials::CredentialStore* store = nullptr);

// Every record, loaded in the window's order: transcription, chat export, summary export, model
// download, summary, interface, processing.
struct LoadedSettings {
    TranscriptionSettings transcription;
    ChatExportSettings chat_export;
    SummaryExportSettings summary_export;
    ModelDownloadSettings model_download;
    SummarySettings summary;
    UiSettings ui;
    ProcessingSettings processing;
};
LoadedSettings load_all_settings(const OptionalPath& path = std::nullopt, credentials::CredentialStore* store = nullptr);

// "summary-api-key:" + provider id.
std::string summary_api_key_account(std::string_view provider_id);

}  // namespace tindrel::settings
