// The controller's construction, its hub connections, Stop during a load and its part of the close.
#include "ui/processing/model_load_controller.h"

#include <exception>

#include <QComboBox>
#include <QTimer>

#include "core/logging.h"
#include "core/monotonic_clock.h"
#include "ui/processing/model_load_fallback.h"
#include "ui/window_constants.h"

namespace tindrel::ui {

// The references are stored, not copied, so the context, flags, widgets and timers must outlive
// the controller.
ModelLoadController::ModelLoadController(WindowContext& context, ModelLoadState& flags, CloudState& cloud,
                                         const OperationState& operation, const WindowWidgets& widgets,
                                         const WindowTimers& timers, WindowReload& reload, QWidget& window,
                                         QObject* parent)
    : QObject(parent),
      context_(context),
      flags_(flags),
      cloud_(cloud),
      operation_(operation),
      widgets_(widgets),
      timers_(timers),
      reload_(reload),
      window_(window),
      hub_(std::make_shared<HubHandle>(context.app_signals)),
      clock_(core::monotonic_seconds),
      download_service_(std::make_unique<acquisition::ModelDownloadService>()),
      install_executor_(
          std::make_unique<TaskPool>(std::string(MODEL_INSTALL_POOL_THREAD_PREFIX), MODEL_INSTALL_POOL_THREADS)) {
    const std::string& live_model = context_.settings.transcription.live_model_size;
    whisper_runtime_model_ = live_model;
    whisper_runtime_ = resolve_runtime_for_settings(live_model);
    // Seeds the cache that live_model_ready looks in first, so asking about this model does not
    // resolve its runtime again.
    whisper_runtime_by_model_ = {{live_model, whisper_runtime_}};
    show_runtime_label();

    AppSignals& signals = context_.app_signals;
    // With `this` as the context object, Qt drops these connections when the controller is
    // destroyed, and a signal emitted on another thread is queued to the controller's own thread.
    connect(&signals, &AppSignals::model_load_ready, this,
            [this](std::int64_t generation, const ModelKey& key, const recognition::WhisperRuntime& runtime) {
                on_model_load_ready(generation, key, runtime);
            });
    connect(&signals, &AppSignals::model_load_failed, this,
            [this](std::int64_t generation, const ModelKey& key, const std::string& message) {
                on_model_load_failed(generation, key, message);
            });
    connect(&signals, &AppSignals::model_load_progress, this,
            [this](const core::ModelLoadProgress& progress) { handle_model_load_progress(progress); });
    connect(&signals, &AppSignals::parakeet_install_ready, this,
            [this](std::int64_t generation, const std::string& model, const recognition::WhisperRuntime& runtime,
                   const ModelKey& key, const std::string& model_path) {
                on_parakeet_install_ready(generation, model, runtime, key, model_path);
            });
    // Qt emits currentTextChanged for selections made by code as well as by the user, so
    // model_changed can run for both unless the combo's signals are blocked.
    connect(widgets_.model_combo, &QComboBox::currentTextChanged, this,
            [this](const QString& model) { model_changed(model.toStdString()); });
    // The timer is only connected here; begin_model_load starts it.
    connect(timers_.model_load_timer, &QTimer::timeout, this, [this] { refresh_model_load_status(); });
    // The download worker is polled by the processing drain (its first step), every 150 ms.
}

ModelLoadController::~ModelLoadController() {
    // The handle is shared, so it can outlive this object. Clearing it keeps a late completion
    // from reaching a controller that is gone.
    hub_->clear();
}

void ModelLoadController::forget_preloaded_model_keys() {
    // Without its key local_model_is_ready is false for every model, so the next local action asks
    // the user and loads again, even if the service still exists.
    preloaded_model_keys_.clear();
}

std::shared_ptr<recognition::TranscriptionService> ModelLoadController::transcription_service() const {
    // Null until a first service has been made. A load can replace the service later, so a copy
    // kept by the caller may refer to an older one.
    return transcription_;
}

void ModelLoadController::replace_transcription_service(bool live_mode) {
    recreate_transcription_after_model_load_failure(live_mode);
}

void ModelLoadController::stop_model_load() {
    if (!flags_.model_loading) return;
    // Both values are read up front because the steps below erase them: the load record is cleared
    // when the load ends, and the rejection empties the failure hook.
    const bool was_live = load_.is_live;
    const bool fallback_waiting = static_cast<bool>(cloud_.pending_model_load_failure);
    // A load takes one of three paths (install, cached preload or download), so each cancel is
    // guarded by whether its own handle or job id exists.
    if (install_cancel_event_) install_cancel_event_->store(true);
    if (install_future_) install_future_->cancel();
    if (flags_.active_model_download_job_id) download_service_->cancel(flags_.active_model_download_job_id);
    // The preload has no cancel of its own: the forced stop below ends it, and its late answer
    // finds its generation gone.
    invalidate_model_load_callbacks();
    stop_transcription_by_force("failed to stop cancelled model preload");
    finish_model_load_ui();
    recreate_transcription_after_model_load_failure(was_live);
    // The rejection comes after the service has been replaced, so the failure hook does not run in
    // the middle of the cleanup.
    ui::reject_pending_model_load(cloud_, pending_after_model_load_, "Подготовка локальной модели остановлена.");
    // When a failure hook was waiting it has already received its own message, so the general
    // status text is left out.
    if (!fallback_waiting) context_.status_line.set_status("Загрузка модели остановлена; прогресс сохранён");
}

void ModelLoadController::reject_pending_model_load(const std::string& message) {
    ui::reject_pending_model_load(cloud_, pending_after_model_load_, message);
}

// Unlike reject_pending_model_load, this drops the follow-up action without calling the cloud's
// failure hook. Workers, download and install pool are still untouched here; the *_for_close
// methods end them.
void ModelLoadController::shutdown() {
    hub_->clear();
    invalidate_model_load_callbacks();
    pending_after_model_load_ = {};
}

// Repeats the install part of stop_model_load, without making a new service or changing the status
// line. It belongs before shut_down_install_pool_for_close.
void ModelLoadController::cancel_runtime_install_for_close() {
    if (install_cancel_event_) install_cancel_event_->store(true);
    if (install_future_) install_future_->cancel();
}

void ModelLoadController::close_model_download_for_close() {
    download_service_->close();
}

void ModelLoadController::stop_transcription_for_close() {
    // The constructor makes no service, so there may be nothing to stop.
    if (transcription_) transcription_->stop(false, true);
}

void ModelLoadController::stop_media_import_for_close() {
    stop_worker_service(media_import_.get(), true);
}

void ModelLoadController::shut_down_install_pool_for_close() {
    install_executor_->shutdown(true);
}

}  // namespace tindrel::ui
