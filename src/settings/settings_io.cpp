#include "settings/settings_io.h"

#include "settings/settings_file.h"
#include "settings/internal/settings_read.h"

namespace tindrel::settings {

using namespace internal;
using Json = nlohmann::ordered_json;

namespace {

// Read-merge-write of the whole object: only `set_keys` changes it.
template <typename SetKeys>
void merge_into_file(const OptionalPath& path, SetKeys set_keys) {
    const auto target = settings_path_or_default(path);
    Json object = read_settings_object(target);
    set_keys(object);
    write_settings_object(target, object);
}

// Each record from the settings object already read.
TranscriptionSettings transcription_from(const Json& object) {
    const TranscriptionSettings defaults;
    TranscriptionSettings record;
    record.model_size = read_text(object, "model_size", defaults.model_size);
    record.live_model_size = read_text(object, "live_model_size", defaults.live_model_size);
    record.device_mode = read_text(object, "device_mode", defaults.device_mode);
    record.device_index = read_int(object, "device_index");
    record.worker_limit = read_int(object, "worker_limit");
    record.diarization_backend = read_text(object, "diarization_backend", defaults.diarization_backend);
    return record.normalized();
}

ModelDownloadSettings model_download_from(const Json& object) {
    const ModelDownloadSettings defaults;
    return ModelDownloadSettings{read_text(object, "hf_route_mode", defaults.route_mode),
                                 read_text(object, "hf_download_profile", defaults.profile)}
        .normalized();
}

UiSettings ui_from(const Json& object) {
    const UiSettings defaults;
    return UiSettings{read_int(object, "dialog_sidebar_width").value_or(defaults.dialog_sidebar_width),
                      read_text(object, "theme_mode", defaults.theme_mode),
                      read_text(object, "language_mode", defaults.language_mode)}
        .normalized();
}

ProcessingSettings processing_from(const Json& object) {
    return ProcessingSettings{read_text(object, "processing_location", ProcessingSettings{}.location)}
        .normalized();
}

ChatExportSettings chat_export_from(const Json& object) {
    const ChatExportSettings defaults;
    ChatExportSettings record;
    record.export_format = read_text(object, "export_format", defaults.export_format);
    record.time_format = read_text(object, "export_time_format", defaults.time_format);
    record.speaker_mode = read_text(object, "export_speaker_mode", defaults.speaker_mode);
    record.export_formats = read_text_list(object, "export_formats");
    return record.normalized();
}

SummaryExportSettings summary_export_from(const Json& object) {
    SummaryExportSettings record;
    record.export_format = read_text(object, "summary_export_format", record.export_format);
    record.export_formats = read_text_list(object, "summary_export_formats");
    return record.normalized();
}

}  // namespace

TranscriptionSettings load_transcription_settings(const OptionalPath& path) {
    return transcription_from(read_settings_object(settings_path_or_default(path)));
}

void save_transcription_settings(const TranscriptionSettings& record, const OptionalPath& path) {
    const TranscriptionSettings r = record.normalized();
    merge_into_file(path, [&](Json& object) {
        object["model_size"] = r.model_size;
        object["live_model_size"] = r.live_model_size;
        object["device_mode"] = r.device_mode;
        object["device_index"] = or_null(r.device_index);
        object["worker_limit"] = or_null(r.worker_limit);
        object["diarization_backend"] = r.diarization_backend;
    });
}

ModelDownloadSettings load_model_download_settings(const OptionalPath& path) {
    return model_download_from(read_settings_object(settings_path_or_default(path)));
}

void save_model_download_settings(const ModelDownloadSettings& record, const OptionalPath& path) {
    const ModelDownloadSettings r = record.normalized();
    merge_into_file(path, [&](Json& object) {
        object["hf_route_mode"] = r.route_mode;
        object["hf_download_profile"] = r.profile;
    });
}

UiSettings load_ui_settings(const OptionalPath& path) {
    return ui_from(read_settings_object(settings_path_or_default(path)));
}

void save_ui_settings(const UiSettings& record, const OptionalPath& path) {
    const UiSettings r = record.normalized();
    merge_into_file(path, [&](Json& object) {
        object["dialog_sidebar_width"] = r.dialog_sidebar_width;
        object["theme_mode"] = r.theme_mode;
        object["language_mode"] = r.language_mode;
    });
}

ProcessingSettings load_processing_settings(const OptionalPath& path) {
    return processing_from(read_settings_object(settings_path_or_default(path)));
}

void save_processing_settings(const ProcessingSettings& record, const OptionalPath& path) {
    const ProcessingSettings r = record.normalized();
    merge_into_file(path, [&](Json& object) { object["processing_location"] = r.location; });
}

ChatExportSettings load_chat_export_settings(const OptionalPath& path) {
    return chat_export_from(read_settings_object(settings_path_or_default(path)));
}

void save_chat_export_settings(const ChatExportSettings& record, const OptionalPath& path) {
    const ChatExportSettings r = record.normalized();
    merge_into_file(path, [&](Json& object) {
        object["export_format"] = r.export_format;
        object["export_formats"] = *r.export_formats;
        object["export_time_format"] = r.time_format;
        object["export_speaker_mode"] = r.speaker_mode;
    });
}

SummaryExportSettings load_summary_export_settings(const OptionalPath& path) {
    return summary_export_from(read_settings_object(settings_path_or_default(path)));
}

void save_summary_export_settings(const SummaryExportSettings& record, const OptionalPath& path) {
    const SummaryExportSettings r = record.normalized();
    merge_into_file(path, [&](Json& object) {
        object["summary_export_format"] = r.export_format;
        object["summary_export_formats"] = *r.export_formats;
    });
}

LoadedSettings load_all_settings(const OptionalPath& path, credentials::CredentialStore* store) {
    // One read of the file serves every record; the summary load may only drop moved API keys
    // from its own copy (and rewrite the file), which no other record reads.
    const auto target = settings_path_or_default(path);
    const Json object = read_settings_object(target);
    LoadedSettings all;
    all.transcription = transcription_from(object);
    all.chat_export = chat_export_from(object);
    all.summary_export = summary_export_from(object);
    all.model_download = model_download_from(object);
    all.summary = summary_settings_from(target, object, store);
    all.ui = ui_from(object);
    all.processing = processing_from(object);
    return all;
}

std::string summary_api_key_account(std::string_view provider_id) {
    return std::string(SUMMARY_API_KEY_ACCOUNT_PREFIX) + std::string(provider_id);
}

}  // namespace tindrel::settings
