// The asynchronous steps of a load: the Parakeet installation, the download's records, the
// preload, and the end of a load in success or failure. Each completion carries its load's
// generation; one of an older, stopped or failed load is ignored.
#include <exception>
#include <variant>

#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QWidget>

#include "acquisition/parakeet_install.h"
#include "acquisition/parakeet_runtime.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/logging.h"
#include "ui/processing/model_load_controller.h"
#include "ui/processing/model_load_fallback.h"

namespace tindrel::ui {

namespace {

std::string key_text(const ModelKey& key) {
    return "(" + key.model_size + ", " + key.device + ", " + key.compute_type + ", " +
           std::to_string(key.device_index) + ")";
}

// An empty value is logged as "None", which is how a stale completion shows up in the log when no
// load is active.
std::string generation_text(std::optional<std::int64_t> generation) {
    return generation ? std::to_string(*generation) : "None";
}

// The copy has no job id, so drain_model_download_events has to compare the record's job_id before
// it converts. The model name comes from the caller.
core::ModelLoadProgress load_progress_of(const std::string& model, const acquisition::ModelDownloadProgress& record) {
    return {.model_size = model,
            .stage = record.stage,
            .downloaded_bytes = record.downloaded_bytes,
            .total_bytes = record.total_bytes,
            .detail = record.detail,
            .updated_at = record.updated_at,
            .speed_bps = record.speed_bps,
            .eta_seconds = record.eta_seconds,
            .route = record.route,
            .engine = record.engine,
            .retry_count = record.retry_count,
            .resumed_bytes = record.resumed_bytes};
}

}  // namespace

// All three must hold: a load is running, its generation is this one, and its key is equal. An
// empty active_generation_ or load_.key equals no value, so after finish_model_load_ui every late
// completion fails this test.
bool ModelLoadController::current_load_is(std::int64_t generation, const ModelKey& key) const {
    return flags_.model_loading && active_generation_ == generation && load_.key == key;
}

// Needs an active load, because active_generation_ is dereferenced unchecked. The job works on
// copies and never captures `this`; its results come back as signals through the hub, and the
// generation and key sent with them let the receiving methods reject a load that has ended.
void ModelLoadController::begin_parakeet_install(const std::string& model, const recognition::WhisperRuntime& runtime,
                                                 const ModelKey& key) {
    const std::int64_t generation = *active_generation_;
    // The job and the controller share this flag, so it stays valid for the job after
    // install_cancel_event_ is reset. Resetting that member only drops the controller's share; the
    // job sees a cancellation only when the flag itself is set to true.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    install_cancel_event_ = cancel;
    show_load_stage("checking", "Проверка кэша");
    install_future_ = install_executor_->submit([hub = hub_, cancel, generation, model, runtime, key] {
        const acquisition::CancelEvent cancelled = [cancel] { return cancel->load(); };
        try {
            acquisition::ParakeetRuntime installed;
            // An installation that resolves is used as it is. Only ParakeetRuntimeUnavailable
            // leads to an install; another exception goes to the outer handler and fails the load.
            try {
                installed = acquisition::resolve_parakeet_runtime();
            } catch (const acquisition::ParakeetRuntimeUnavailable&) {
                installed = acquisition::install_parakeet_runtime(
                    [hub, model](const acquisition::ModelDownloadProgress& record) {
                        hub->emit([&](AppSignals& signals) {
                            Q_EMIT signals.model_load_progress(load_progress_of(model, record));
                        });
                    },
                    cancelled);
            }
            // A cancelled job reports neither success nor failure, here or in the handler below,
            // so whoever sets the flag must also end the load.
            if (cancel->load()) return;
            hub->emit([&](AppSignals& signals) {
                Q_EMIT signals.parakeet_install_ready(generation, model, runtime, key, installed.model_path.string());
            });
        } catch (const std::exception& error) {
            if (cancel->load()) return;
            core::log_quietly(spdlog::level::err,
                              "Parakeet install failed\n" + core::exception_trace(std::current_exception()));
            const std::string message = error.what();
            hub->emit([&](AppSignals& signals) { Q_EMIT signals.model_load_failed(generation, key, message); });
        }
    });
}

void ModelLoadController::on_parakeet_install_ready(std::int64_t generation, const std::string& model,
                                                    const recognition::WhisperRuntime& runtime, const ModelKey& key,
                                                    const std::string& model_path) {
    // The load may have been stopped or replaced while the signal was on its way; starting a
    // preload then would overwrite the service and the remembered path of another load.
    if (context_.closing.load() || !current_load_is(generation, key) || load_.model != model) return;
    // The install is over but the load is not: generation, key and model_loading stay as they are,
    // and start_model_preload reads the same generation again.
    install_future_.reset();
    install_cancel_event_.reset();
    start_model_preload(model, runtime, key, model_path);
}

// The step that both the Parakeet install and a finished download lead to. It makes a new service
// for the downloaded path, submits the preload and leaves the rest to the done callback, which
// ends in on_model_load_ready or on_model_load_failed. The load must still be active, as its
// generation is dereferenced.
void ModelLoadController::start_model_preload(const std::string& model, const recognition::WhisperRuntime& runtime,
                                              const ModelKey& key, const std::string& model_path) {
    (void)runtime;
    const std::int64_t generation = *active_generation_;
    // Path and model are kept as a pair: new_transcription_service reuses the path when it gets
    // none, but only for this same model.
    whisper_model_path_ = model_path;
    whisper_model_path_model_ = model;
    if (recognition::is_parakeet_model(model)) {
        show_load_stage("checking",
                        "Проверяю целостность NeMo-Speech и Parakeet. Модель будет загружаться один раз на задание "
                        "распознавания.");
    } else {
        show_load_stage("loading", "Модель скачана, выбранный STT backend загружает её в память.");
    }
    // An exception here means that no done callback was registered, so no signal would ever end
    // the load; it is failed directly instead.
    try {
        transcription_ = new_transcription_service(model, model_path, load_.is_live);
        preload_future_ = transcription_->submit_model_preload(model_path);
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err,
                          "failed to submit model preload\n" + core::exception_trace(std::current_exception()));
        finish_model_load_failed(error.what());
        return;
    }
    // The callback captures the hub, generation and key but not the controller, so it touches no
    // controller state on whatever thread it runs. The generation was taken at submission and
    // identifies this load even if another one has begun since.
    preload_future_->add_done_callback(
        [hub = hub_, generation, key](const recognition::TranscriptionFuture<recognition::WhisperRuntime>& future) {
            if (const std::exception_ptr error = future.error()) {
                try {
                    // Rethrown only to sort the error by type. A cancelled preload ends silently,
                    // so the code that cancels it must finish the load itself; other standard
                    // exceptions become a model_load_failed signal.
                    std::rethrow_exception(error);
                } catch (const core::CancelledError&) {
                    return;
                } catch (const std::exception& failure) {
                    core::log_quietly(spdlog::level::warn, "model preload failed\n" + core::exception_trace(error));
                    const std::string message = failure.what();
                    hub->emit([&](AppSignals& signals) { Q_EMIT signals.model_load_failed(generation, key, message); });
                }
                return;
            }
            const recognition::WhisperRuntime loaded = future.get();
            hub->emit([&](AppSignals& signals) { Q_EMIT signals.model_load_ready(generation, key, loaded); });
        });
}

// Applies the runtime that the worker really loaded, returns the window to idle and then runs the
// action that waited for the model. The order matters: runtime, services and loaded keys are up to
// date before the action can use them.
void ModelLoadController::on_model_load_ready(std::int64_t generation, const ModelKey& key,
                                              const recognition::WhisperRuntime& loaded) {
    if (context_.closing.load() || !flags_.model_loading) return;
    if (!current_load_is(generation, key)) {
        core::get_logger()->info(
            "ignoring stale model preload ready generation={} key={} active_generation={} active_key={}", generation,
            key_text(key), generation_text(active_generation_), load_.key ? key_text(*load_.key) : "None");
        return;
    }
    // Copied because finish_model_load_ui resets load_, while the name is still needed for the
    // status line.
    const std::string model = load_.model;
    // If the load asked for cuda with float16 and the worker reports cpu with int8, the keys
    // differ and the cpu runtime is applied. It then also replaces the cached entry, so services
    // made later for this model start with it.
    const recognition::WhisperRuntime runtime = loaded_runtime_to_apply(resolve_runtime_for_settings(model), loaded);
    whisper_runtime_ = runtime;
    whisper_runtime_model_ = model;
    whisper_runtime_by_model_[model] = runtime;
    show_runtime_label();
    if (transcription_) {
        transcription_->set_device(runtime.model.device);
        transcription_->set_compute_type(runtime.model.compute_type);
        transcription_->set_device_index(runtime.model.device_index);
        transcription_->set_runtime(runtime);
    }
    // The import service works with the file model, so a live model of another name must not
    // change its runtime.
    if (media_import_ && model == context_.settings.transcription.model_size) {
        media_import_->model = recognition::on_runtime(media_import_->model, runtime);
        media_import_->runtime = runtime;
    }
    // The key is built from the applied runtime, not from the requested one. After a fallback from
    // cuda to cpu the set holds the cpu key, which matches what model_key gives for the runtime
    // just cached.
    const ModelKey loaded_key = model_key(model, runtime);
    preloaded_model_keys_.insert(loaded_key);
    if (!(loaded_key == key)) {
        core::get_logger()->warn("model preload completed with runtime fallback expected={} loaded={}", key_text(key),
                                 key_text(loaded_key));
    }
    refresh_settings_summary();
    finish_model_load_ui();

    // Taken out before the call, so it runs at most once and may itself set a new pending action
    // without that being erased. The load state is already cleared, so the action sees no load in
    // progress.
    std::function<void()> action = std::exchange(pending_after_model_load_, {});
    if (!action) {
        context_.status_line.set_status("Модель " + model + " готова");
        return;
    }
    try {
        action();
    } catch (const std::exception& error) {
        // The model stays loaded when the action fails; only a warning is shown.
        core::log_quietly(spdlog::level::err,
                          "post model-load action failed\n" + core::exception_trace(std::current_exception()));
        context_.popups.show_warning(error.what());
    }
}

void ModelLoadController::on_model_load_failed(std::int64_t generation, const ModelKey& key,
                                               const std::string& message) {
    if (context_.closing.load()) return;
    if (!current_load_is(generation, key)) {
        core::get_logger()->info("ignoring stale model preload failure generation={} key={}", generation,
                                 key_text(key));
        return;
    }
    finish_model_load_failed(message);
}

// The common end of a failed load, reached from the failure signal, from an error while submitting
// the preload and from the download events. Without an active load it only logs, so a second
// report of the same failure shows no second popup and does not replace the service again.
void ModelLoadController::finish_model_load_failed(const std::string& message) {
    if (!flags_.model_loading) {
        core::get_logger()->warn("ignoring model load failure without an active load: {}", message);
        return;
    }
    // Read first, because finish_model_load_ui resets load_ and the replacement service must have
    // the same mode.
    const bool was_live = load_.is_live;
    // Done before the service is stopped: if the forced stop makes the preload future report an
    // error, that signal carries an outdated generation and is ignored.
    invalidate_model_load_callbacks();
    finish_model_load_ui();
    // The action was waiting for a model that is not loaded, so it must not be left for a later
    // load to run.
    pending_after_model_load_ = {};
    recreate_transcription_after_model_load_failure(was_live);
    context_.status_line.set_status("Ошибка загрузки модели");
    context_.popups.show_warning("Не удалось загрузить модель:\n" + message);
    ui::reject_pending_model_load(cloud_, pending_after_model_load_, message);
}

// The empty active_generation_ makes current_load_is reject completions at once; the counter also
// moves on from the number it had during the ended load.
void ModelLoadController::invalidate_model_load_callbacks() {
    ++generation_;
    active_generation_.reset();
}

// An error while stopping is only logged, so the caller can go on to replace the service. The
// loaded keys are cleared either way, since they describe workers that no longer count.
void ModelLoadController::stop_transcription_by_force(const std::string& failure_log) {
    try {
        stop_worker_service(transcription_.get(), true);
    } catch (const std::exception&) {
        core::log_quietly(spdlog::level::err, failure_log + "\n" + core::exception_trace(std::current_exception()));
    }
    preloaded_model_keys_.clear();
}

void ModelLoadController::recreate_transcription_after_model_load_failure(bool live_mode) {
    stop_transcription_by_force("failed to stop the transcription service");
    const settings::TranscriptionSettings& transcription = context_.settings.transcription;
    try {
        // No path is passed, so the path remembered by start_model_preload is used if it belongs
        // to this model.
        transcription_ = new_transcription_service(
            live_mode ? transcription.live_model_size : transcription.model_size, std::nullopt, live_mode);
    } catch (const std::exception&) {
        // A null service is a valid state after this, so users of transcription_ have to check it,
        // as on_model_load_ready does.
        transcription_.reset();
        core::log_quietly(spdlog::level::err, "failed to recreate the transcription service\n" +
                                                  core::exception_trace(std::current_exception()));
    }
}

// Clears the state of a load after success and failure alike. It leaves pending_after_model_load_
// alone, because on_model_load_ready takes the action only afterwards. The transport state is
// refreshed last, when the flags already say idle.
void ModelLoadController::finish_model_load_ui() {
    timers_.model_load_timer->stop();
    flags_.model_loading = false;
    flags_.active_model_download_job_id.reset();
    load_ = Load{};
    active_generation_.reset();
    pending_stt_download_.reset();
    install_future_.reset();
    install_cancel_event_.reset();
    preload_future_.reset();
    window_.setWindowTitle(QString::fromUtf8(core::APP_NAME));
    widgets_.processing_progress->setRange(0, 100);
    widgets_.processing_progress->setValue(0);
    set_bar_value(0, "Обработка: idle");
    widgets_.processing_detail_label->clear();
    widgets_.processing_detail_label->hide();
    reload_.refresh_transport_state();
}

void ModelLoadController::drain_model_download_events() {
    std::vector<acquisition::DownloadEvent> events;
    try {
        events = download_service_->poll_events();
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err,
                          "failed to poll model download service\n" + core::exception_trace(std::current_exception()));
        // With no load running, a failed poll is only logged and the user sees nothing.
        if (flags_.model_loading) finish_model_load_failed(error.what());
        return;
    }
    for (const acquisition::DownloadEvent& event : events) {
        // A reference, so each event sees the current job: once a result has cleared it, later
        // events of the same batch are skipped.
        const std::optional<std::string>& active_job = flags_.active_model_download_job_id;
        if (const auto* progress = std::get_if<acquisition::ModelDownloadProgress>(&event)) {
            if (active_job && progress->job_id == *active_job) {
                handle_model_load_progress(load_progress_of(load_.model, *progress));
            }
        } else if (const auto* result = std::get_if<acquisition::ModelDownloadResult>(&event)) {
            if (!active_job || result->job_id != *active_job) continue;
            flags_.active_model_download_job_id.reset();
            // Moved into a local because start_model_preload may fail and call
            // finish_model_load_ui, which resets the member while the model, runtime and key
            // passed by reference are still in use.
            const std::optional<PendingSttDownload> pending = std::exchange(pending_stt_download_, std::nullopt);
            reload_.refresh_transport_state();
            if (pending) start_model_preload(pending->model, pending->runtime, pending->key, result->path);
        } else if (const auto* failure = std::get_if<acquisition::DownloadFailure>(&event)) {
            if (!active_job) continue;
            flags_.active_model_download_job_id.reset();
            pending_stt_download_.reset();
            if (!failure->cancelled) {
                finish_model_load_failed(failure->message);
                continue;
            }
            // A cancelled download gets the same teardown as a failure but no warning popup. As in
            // finish_model_load_failed, the mode is read before load_ is reset.
            const bool was_live = load_.is_live;
            // Read before reject_pending_model_load is given cloud_; if a failure handler was
            // waiting there, the "stopped" status is not written.
            const bool fallback_waiting = static_cast<bool>(cloud_.pending_model_load_failure);
            invalidate_model_load_callbacks();
            finish_model_load_ui();
            recreate_transcription_after_model_load_failure(was_live);
            ui::reject_pending_model_load(cloud_, pending_after_model_load_, failure->message);
            if (!fallback_waiting) context_.status_line.set_status("Загрузка модели остановлена; прогресс сохранён");
        }
    }
}

}  // namespace tindrel::ui
