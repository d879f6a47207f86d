// The recognition runtime of a model, the model key, and the making and stopping of the
// recognition services.
#include <QLabel>

#include "core/logging.h"
#include "core/worker_policy.h"
#include "settings/settings_io.h"
#include "ui/processing/model_load_controller.h"
#include "ui/runtime_choice.h"

namespace tindrel::ui {

// Picks the runtime to keep after a preload. When device, compute type and device index all agree,
// the one resolved from the settings wins, with its own label and reason; if one of them differs,
// the worker's report is the truth and is returned whole.
recognition::WhisperRuntime loaded_runtime_to_apply(const recognition::WhisperRuntime& resolved,
                                                    const recognition::WhisperRuntime& loaded) {
    const bool same_key = resolved.model.device == loaded.model.device &&
                          resolved.model.compute_type == loaded.model.compute_type &&
                          resolved.model.device_index == loaded.model.device_index;
    return same_key ? resolved : loaded;
}

// Uses the runtime's actual device values, so the same model on cpu and on cuda has two different
// keys and counts as loaded separately.
ModelKey ModelLoadController::model_key(const std::string& model, const recognition::WhisperRuntime& runtime) {
    return ModelKey{.model_size = model,
                    .device = runtime.model.device,
                    .compute_type = runtime.model.compute_type,
                    .device_index = runtime.model.device_index};
}

recognition::WhisperRuntime ModelLoadController::resolve_runtime_for_settings(const std::string& model) const {
    return runtime_for_settings(model, context_.settings.transcription);
}

// The first resolution for a model is cached and returned from then on, even if the settings
// change. refresh_whisper_runtime and on_model_load_ready overwrite the entry; the latter may put
// a fallback runtime there.
recognition::WhisperRuntime ModelLoadController::runtime_for_model(const std::string& model) {
    const auto cached = whisper_runtime_by_model_.find(model);
    if (cached != whisper_runtime_by_model_.end()) return cached->second;
    const recognition::WhisperRuntime runtime = resolve_runtime_for_settings(model);
    whisper_runtime_by_model_[model] = runtime;
    core::get_logger()->info("whisper runtime resolved model={} runtime={} reason={}", model, runtime.label,
                             runtime.reason);
    return runtime;
}

// Resolves from the settings again and replaces the cached entry, including one left by a
// fallback. whisper_runtime_ is the runtime on display, so the label is updated after it is set.
void ModelLoadController::refresh_whisper_runtime(const std::string& model) {
    whisper_runtime_ = resolve_runtime_for_settings(model);
    whisper_runtime_model_ = model;
    whisper_runtime_by_model_[model] = whisper_runtime_;
    show_runtime_label();
    refresh_settings_summary();
    core::get_logger()->info("whisper runtime selected model={} runtime={} reason={}", model, whisper_runtime_.label,
                             whisper_runtime_.reason);
}

void ModelLoadController::show_runtime_label() {
    widgets_.runtime_label->setText(context_.t(whisper_runtime_.label));
    widgets_.runtime_label->setToolTip(context_.t(whisper_runtime_.reason));
}

// Only builds the service; the caller stores it and must stop the one it replaces. The runtime
// comes from the cache, so a fallback found by an earlier load carries over to the new service.
std::shared_ptr<recognition::TranscriptionService> ModelLoadController::new_transcription_service(
    const std::string& model, const std::optional<std::string>& model_path, bool live_mode) {
    const recognition::WhisperRuntime runtime = runtime_for_model(model);
    const settings::TranscriptionSettings& transcription = context_.settings.transcription;
    const settings::ModelDownloadSettings& download = context_.settings.model_download;
    std::optional<std::string> path = model_path;
    // A path given by the caller wins. The remembered one is used only for the same model, as
    // another model would otherwise be started with the wrong files; with neither, model_path
    // keeps its default.
    if (!path && whisper_model_path_model_ == model) path = whisper_model_path_;

    recognition::TranscriptionServiceSettings service{
        .model = {.model_size = model},
        .runtime = runtime,
        .download_route = download.route_mode,
        .download_profile = download.profile,
        .live_mode = live_mode,
    };
    // The service's own rule gives 1 worker in live mode; otherwise the policy with the user's limit.
    if (!live_mode) {
        std::optional<std::int64_t> limit;
        if (transcription.worker_limit) limit = *transcription.worker_limit;
        service.max_workers = core::transcription_worker_count(model, runtime.model.device, limit);
    }
    if (path) service.model_path = *path;
    recognition::TranscriptionWorkerOptions worker;
    worker.executable = workers_.executable;
    return std::make_shared<recognition::TranscriptionService>(std::move(service), std::move(worker));
}

std::shared_ptr<recognition::MediaImportService> ModelLoadController::new_media_import_service(
    const std::string& model) {
    recognition::MediaImportServiceOptions options{
        .model = {.model_size = model},
        .runtime = runtime_for_model(model),
        .diarization_backend = context_.settings.transcription.diarization_backend,
    };
    options.worker.executable = workers_.executable;
    return std::make_shared<recognition::MediaImportService>(std::move(options));
}

// Accepts null, so callers can pass the pointer of a service that was never made or could not be
// recreated.
void ModelLoadController::stop_worker_service(recognition::TranscriptionService* service, bool force) {
    if (service != nullptr) service->stop(false, force);
}

void ModelLoadController::stop_worker_service(recognition::MediaImportService* service, bool force) {
    if (service != nullptr) service->stop(false, force);
}

void ModelLoadController::replace_media_import_service() {
    stop_worker_service(media_import_.get(), true);
    // Emptied before the new service is made: if that throws, media_import_ is null and does not
    // still point to the stopped service.
    media_import_.reset();
    media_import_ = new_media_import_service(context_.settings.transcription.model_size);
}

// Changes the file model, saves it and rebuilds the import service. It does nothing while
// listening or importing, because the forced stop below would cut off a running import.
void ModelLoadController::model_changed(const std::string& model) {
    if (operation_.listening() || operation_.importing_media()) return;
    settings::TranscriptionSettings transcription = context_.settings.transcription;
    transcription.model_size = model;
    // Normalized before it is stored and saved, so memory and disk hold the same values; the code
    // below reads the model names from this copy, not from the argument.
    transcription = transcription.normalized();
    context_.settings.transcription = transcription;
    settings::save_transcription_settings(transcription);
    // Models loaded under the earlier settings no longer count as loaded.
    preloaded_model_keys_.clear();
    // The displayed runtime is that of the live model. The file model's runtime is looked up
    // separately, in new_media_import_service.
    refresh_whisper_runtime(transcription.live_model_size);
    // The import's worker count for the chosen model is the import controller's to recompute.
    stop_worker_service(media_import_.get(), true);
    media_import_ = new_media_import_service(transcription.model_size);
    refresh_settings_summary();
}

// Transcription and import services copy the executable when they are made, so existing ones keep
// the old one. The download service is replaced at once, which destroys the previous one; without
// an executable it keeps the default of its options.
void ModelLoadController::use_workers(const ModelLoadWorkers& workers) {
    workers_ = workers;
    acquisition::DownloadWorkerOptions download;
    if (workers.executable) download.executable = workers.executable->string();
    download_service_ = std::make_unique<acquisition::ModelDownloadService>(acquisition::XET_STALL_SECONDS, download);
}

}  // namespace tindrel::ui
