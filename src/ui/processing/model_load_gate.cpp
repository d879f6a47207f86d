// The gate and the start of a load: whether the model is ready, the user's confirmation, and the
// load's first steps (stop the service, then install, preload or download).
#include <exception>

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QWidget>

#include "acquisition/parakeet_install.h"
#include "core/logging.h"
#include "core/model_table.h"
#include "core/random_id.h"
#include "core/worker_policy.h"
#include "recognition/hub_settings.h"
#include "ui/processing/model_load_controller.h"
#include "ui/processing/model_load_texts.h"

namespace tindrel::ui {

namespace {

constexpr const char* MODEL_DOWNLOAD_JOB_PREFIX = "model-download";

// Keeps an unset limit as nullopt, so that it stays distinct from any number the user entered.
std::optional<std::int64_t> user_worker_limit(const settings::TranscriptionSettings& transcription) {
    if (transcription.worker_limit) return *transcription.worker_limit;
    return std::nullopt;
}

}  // namespace

// Runs the action before returning when cloud processing is active or the model is ready.
// Otherwise it is stored until the load succeeds, and if the user declines it is dropped without
// any callback, so a caller cannot assume that it has run or will run.
void ModelLoadController::ensure_model_loaded_then(std::string_view operation_label, std::function<void()> action,
                                                   const std::optional<std::string>& model_size, bool live_mode) {
    // Tested first, so cloud processing needs neither a runtime choice nor a local model.
    if (cloud_account_ != nullptr && cloud_account_->cloud_processing_active()) {
        action();
        return;
    }
    // Without an explicit model the current text of the file-model selector is used.
    const std::string model =
        model_size ? *model_size : widgets_.model_combo->currentText().toStdString();
    const recognition::WhisperRuntime runtime = runtime_for_model(model);
    const ModelKey key = model_key(model, runtime);
    if (local_model_is_ready(model, runtime, live_mode)) {
        action();
        return;
    }
    if (!confirm_model_load(model, runtime, operation_label, live_mode)) return;
    // Stored before the load begins, because begin_model_load can already fail inside its own call
    // and the failure handling must find the action in place.
    pending_after_model_load_ = std::move(action);
    begin_model_load(model, runtime, key, live_mode);
}

bool ModelLoadController::local_model_is_ready(const std::string& model, const recognition::WhisperRuntime& runtime,
                                               bool live_mode) const {
    // The key alone is not enough: the service must also hold this model in the same mode. A model
    // loaded for live use is therefore not ready for a file operation, and that operation triggers
    // a new load.
    return preloaded_model_keys_.contains(model_key(model, runtime)) && transcription_ != nullptr &&
           transcription_->model_size() == model && transcription_->live_mode() == live_mode;
}

bool ModelLoadController::live_model_ready() const {
    const std::string& model = context_.settings.transcription.live_model_size;
    // Being const, this only reads the cache; on a miss it resolves a runtime for this one answer
    // and does not store it.
    const auto cached = whisper_runtime_by_model_.find(model);
    const recognition::WhisperRuntime runtime =
        cached != whisper_runtime_by_model_.end() ? cached->second : resolve_runtime_for_settings(model);
    return local_model_is_ready(model, runtime, true);
}

bool ModelLoadController::confirm_model_load(const std::string& model, const recognition::WhisperRuntime& runtime,
                                             std::string_view operation_label, bool live_mode) {
    const settings::TranscriptionSettings& transcription = context_.settings.transcription;
    // Live mode is shown with one worker. For files the count comes from the model, the runtime's
    // device and the user's limit, so the prompt can change with the settings.
    ModelLoadPrompt prompt{
        .operation_label = std::string(operation_label),
        .model = model,
        .parakeet = recognition::is_parakeet_model(model),
        .download = format_size_mb(core::transcription_model_download_mb(model)),
        .memory = format_size_mb(core::transcription_model_memory_mb(model)),
        .runtime_label = runtime.label,
        .workers = live_mode ? 1
                             : core::transcription_worker_count(model, runtime.model.device,
                                                                user_worker_limit(transcription)),
    };
    // The Parakeet check reads and hashes the installation's files here, on the window's thread.
    if (prompt.parakeet) {
        const nlohmann::ordered_json report = acquisition::verify_parakeet_install();
        // A report without a "ready" entry counts as not installed.
        prompt.present = report.value("ready", false);
    } else {
        prompt.present = recognition::whisper_model_is_cached(model);
    }
    return context_.popups.confirm(model_load_confirmation_text(prompt));
}

// Returns while the load is still under way; the rest arrives through hub signals and the download
// drain. The order matters: the load's state is complete before the display is refreshed, and the
// old service is stopped before a new model is prepared.
void ModelLoadController::begin_model_load(const std::string& model, const recognition::WhisperRuntime& runtime,
                                           const ModelKey& key, bool live_mode) {
    // Results carry the generation they were started with. If the previous load was 4, this one is
    // 5, and a late answer marked 4 no longer matches.
    active_generation_ = ++generation_;
    // Must be set before the refresh below, which returns at once while the flag is false.
    flags_.model_loading = true;
    // Replacing the whole record removes the byte counts and detail of the previous load. The
    // start time comes from the same clock that refresh_model_load_status subtracts it from.
    load_ = Load{.key = key,
                 .started_at = clock_(),
                 .model = model,
                 .is_live = live_mode,
                 .runtime_label = runtime.label,
                 .stage = "checking",
                 .downloaded_bytes = std::nullopt,
                 .total_bytes = std::nullopt,
                 .detail = {}};

    set_bar_busy("Скачивание/загрузка модели: " + model + " · " + runtime.label);
    widgets_.processing_detail_label->show();
    refresh_model_load_status();
    timers_.model_load_timer->start();
    reload_.refresh_transport_state();

    try {
        stop_worker_service(transcription_.get(), true);
        // The stopped workers no longer hold any model, so a key left here would let
        // local_model_is_ready accept a service that cannot do the work.
        preloaded_model_keys_.clear();
        if (recognition::is_parakeet_model(model)) {
            begin_parakeet_install(model, runtime, key);
            return;
        }
        // A cached model skips the download and its job id. The "cached" record sets the bar to
        // 100 before the preload starts.
        if (const std::optional<std::string> cached = recognition::whisper_model_cached_path(model)) {
            handle_model_load_progress(
                {.model_size = model, .stage = "cached", .detail = "Модель найдена в локальном кэше"});
            start_model_preload(model, runtime, key, *cached);
            return;
        }
        const settings::ModelDownloadSettings& download = context_.settings.model_download;
        // The random suffix gives each download its own job id, even when the same model is
        // requested twice.
        const acquisition::ModelDownloadRequest request = recognition::whisper_model_download_request(
            model, download.route_mode, download.profile,
            std::string(MODEL_DOWNLOAD_JOB_PREFIX) + "-" + core::random_uuid_hex());
        // Model, runtime and key are kept because the preload can start only after the download
        // has finished, long after this call has returned. The job id is what stop_model_load uses
        // to cancel.
        pending_stt_download_ = PendingSttDownload{.model = model, .runtime = runtime, .key = key};
        flags_.active_model_download_job_id = request.job_id;
        download_service_->start(request);
        // The first refresh ran before the job id was set; the operation state also depends on an
        // active download, so it is refreshed again.
        reload_.refresh_transport_state();
    } catch (const std::exception& error) {
        // Catches standard exceptions thrown while any of the three paths is being started.
        // Failures after that arrive through the model_load_failed signal.
        core::log_quietly(spdlog::level::err, "failed to start model download/preload\n" +
                                                  core::exception_trace(std::current_exception()));
        // Clears the download's traces first, so no job counts as active once the load has been
        // reported as failed. Both resets do nothing on the install and cached paths.
        pending_stt_download_.reset();
        flags_.active_model_download_job_id.reset();
        finish_model_load_failed(error.what());
    }
}

}  // namespace tindrel::ui
