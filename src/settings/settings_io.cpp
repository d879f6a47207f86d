/*
 * Ties the members of each settings record to their keys in the one flat settings file through
 * tables, which the same few templates use for loading and for saving. A load goes from path to
 * document to fields to a normalized record; a save normalizes first and then edits a freshly read
 * document inside update_settings_file, which holds the lock. The summary record has no table
 * here: load_all_settings gets it from summary_settings_from, which also needs the credential
 * store.
 */
#include "settings/settings_io.h"

#include "settings/internal/settings_fields.h"
#include "settings/internal/settings_read.h"
#include "settings/settings_file.h"

namespace tindrel::settings {

using namespace internal;

namespace {

// The texts are the keys in the file, so changing one would leave the value already saved under
// the old key unread, and the field would take its default. All tables share one flat object, so
// no key may stand in two of them.
const SettingsField<TranscriptionSettings> TRANSCRIPTION_FIELDS[] = {
    field<&TranscriptionSettings::model_size>("model_size"),
    field<&TranscriptionSettings::live_model_size>("live_model_size"),
    field<&TranscriptionSettings::device_mode>("device_mode"),
    field<&TranscriptionSettings::device_index>("device_index"),
    field<&TranscriptionSettings::worker_limit>("worker_limit"),
    field<&TranscriptionSettings::diarization_backend>("diarization_backend"),
};

// The key may differ from the member's name: route_mode is kept under "hf_route_mode".
const SettingsField<ModelDownloadSettings> MODEL_DOWNLOAD_FIELDS[] = {
    field<&ModelDownloadSettings::route_mode>("hf_route_mode"),
    field<&ModelDownloadSettings::profile>("hf_download_profile"),
};

const SettingsField<UiSettings> UI_FIELDS[] = {
    field<&UiSettings::dialog_sidebar_width>("dialog_sidebar_width"),
    field<&UiSettings::theme_mode>("theme_mode"),
    field<&UiSettings::language_mode>("language_mode"),
};

const SettingsField<ProcessingSettings> PROCESSING_FIELDS[] = {
    field<&ProcessingSettings::location>("processing_location"),
};

const SettingsField<ChatExportSettings> CHAT_EXPORT_FIELDS[] = {
    field<&ChatExportSettings::export_format>("export_format"),
    field<&ChatExportSettings::export_formats>("export_formats"),
    field<&ChatExportSettings::time_format>("export_time_format"),
    field<&ChatExportSettings::speaker_mode>("export_speaker_mode"),
};

// ChatExportSettings has members of the same names under "export_format" and "export_formats"; the
// prefix keeps the two records from overwriting each other.
const SettingsField<SummaryExportSettings> SUMMARY_EXPORT_FIELDS[] = {
    field<&SummaryExportSettings::export_format>("summary_export_format"),
    field<&SummaryExportSettings::export_formats>("summary_export_formats"),
};

// Normalizes after reading, so values edited by hand in the file go through the same step as saved
// ones.
template <typename Record>
Record record_from(const SettingsDocument& document, std::span<const SettingsField<Record>> fields) {
    return read_fields(document, fields).normalized();
}

// Takes no lock: a save replaces the file atomically, so a load meets either the old file or the
// new one.
template <typename Record>
Record load_record(const OptionalPath& path, std::span<const SettingsField<Record>> fields) {
    return record_from(read_settings_document(settings_path_or_default(path)), fields);
}

// Normalizes before the lock is taken, so other saves do not wait for that step. Only this
// record's fields are written into the document that was read under the lock, so a save of another
// record made in the meantime is kept.
template <typename Record>
void save_record(const Record& record, const OptionalPath& path, std::span<const SettingsField<Record>> fields) {
    const Record normal = record.normalized();
    update_settings_file(settings_path_or_default(path), [&](SettingsDocument& document) {
        write_fields(document, normal, fields);
        // The file is written back even when no value changed.
        return true;
    });
}

}  // namespace

TranscriptionSettings load_transcription_settings(const OptionalPath& path) {
    // The record type is named because it cannot be deduced from an array passed as a span.
    return load_record<TranscriptionSettings>(path, TRANSCRIPTION_FIELDS);
}

void save_transcription_settings(const TranscriptionSettings& record, const OptionalPath& path) {
    save_record<TranscriptionSettings>(record, path, TRANSCRIPTION_FIELDS);
}

ModelDownloadSettings load_model_download_settings(const OptionalPath& path) {
    return load_record<ModelDownloadSettings>(path, MODEL_DOWNLOAD_FIELDS);
}

void save_model_download_settings(const ModelDownloadSettings& record, const OptionalPath& path) {
    save_record<ModelDownloadSettings>(record, path, MODEL_DOWNLOAD_FIELDS);
}

UiSettings load_ui_settings(const OptionalPath& path) {
    return load_record<UiSettings>(path, UI_FIELDS);
}

void save_ui_settings(const UiSettings& record, const OptionalPath& path) {
    save_record<UiSettings>(record, path, UI_FIELDS);
}

ProcessingSettings load_processing_settings(const OptionalPath& path) {
    return load_record<ProcessingSettings>(path, PROCESSING_FIELDS);
}

void save_processing_settings(const ProcessingSettings& record, const OptionalPath& path) {
    save_record<ProcessingSettings>(record, path, PROCESSING_FIELDS);
}

ChatExportSettings load_chat_export_settings(const OptionalPath& path) {
    return load_record<ChatExportSettings>(path, CHAT_EXPORT_FIELDS);
}

void save_chat_export_settings(const ChatExportSettings& record, const OptionalPath& path) {
    save_record<ChatExportSettings>(record, path, CHAT_EXPORT_FIELDS);
}

SummaryExportSettings load_summary_export_settings(const OptionalPath& path) {
    return load_record<SummaryExportSettings>(path, SUMMARY_EXPORT_FIELDS);
}

void save_summary_export_settings(const SummaryExportSettings& record, const OptionalPath& path) {
    save_record<SummaryExportSettings>(record, path, SUMMARY_EXPORT_FIELDS);
}

LoadedSettings load_all_settings(const OptionalPath& path, credentials::CredentialStore* store) {
    // One read of the file serves every record.
    const auto target = settings_path_or_default(path);
    const SettingsDocument document = read_settings_document(target);
    LoadedSettings all;
    all.transcription = record_from<TranscriptionSettings>(document, TRANSCRIPTION_FIELDS);
    all.chat_export = record_from<ChatExportSettings>(document, CHAT_EXPORT_FIELDS);
    all.summary_export = record_from<SummaryExportSettings>(document, SUMMARY_EXPORT_FIELDS);
    all.model_download = record_from<ModelDownloadSettings>(document, MODEL_DOWNLOAD_FIELDS);
    // This may rewrite the file when keys move into the store; the records below still come from
    // the document read above, so they match the ones before.
    all.summary = summary_settings_from(target, document, store);
    all.ui = record_from<UiSettings>(document, UI_FIELDS);
    all.processing = record_from<ProcessingSettings>(document, PROCESSING_FIELDS);
    return all;
}

// The result names an entry in the credential store, so with another prefix the keys already
// stored would no longer be found.
std::string summary_api_key_account(std::string_view provider_id) {
    return std::string(SUMMARY_API_KEY_ACCOUNT_PREFIX) + std::string(provider_id);
}

}  // namespace tindrel::settings
