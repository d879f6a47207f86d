// The start of live listening: its guards, the model gate, the check of both capture routes, the
// new session with its scheduler, and the capture callbacks bound to the session id.
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <QTimer>

#include "core/logging.h"
#include "recognition/transcription_service.h"
#include "ui/processing/level_meters.h"
#include "ui/processing/live_controller.h"
#include "ui/processing/live_figures.h"

namespace tindrel::ui {

namespace {

constexpr const char* LIVE_OPERATION_LABEL = "live-записи";
// Local recognition lets at most this many batches of one device wait; the cloud is unbounded.
constexpr int LIVE_MAX_PENDING_PER_DEVICE = 2;

}  // namespace

// Runs the checks that need no model, then hands over to ensure_model_loaded_then, which gets
// start_listening_after_model as its continuation. A pending edit is settled first, and one that
// cannot be resolved ends the start. A start while listening, stopping or loading a model is
// ignored silently, while a media import or a missing dialog is explained in a popup.
void LiveController::start_listening() {
    if (!peers_.edit_guard.resolve_pending_edit()) return;
    if (live_.listening || live_.live_stopping || operation_.model_loading()) return;
    if (operation_.importing_media()) {
        context_.popups.show_info("Дождитесь окончания импорта медиа.");
        return;
    }
    if (!peers_.selection.active_dialog_id()) {
        context_.popups.show_info("Создайте или выберите диалог.");
        reload_.refresh_transport_state();
        return;
    }
    peers_.readiness.ensure_model_loaded_then(
        LIVE_OPERATION_LABEL, [this] { start_listening_after_model(); },
        context_.settings.transcription.live_model_size, true);
}

// Runs as the model gate's continuation, when the state may differ from what start_listening saw,
// so closing, listening, stopping, import and dialog are tested again. A failure here just returns
// without a popup. From session start onwards the order matters: session, scheduler, cleared
// counters, capture.
void LiveController::start_listening_after_model() {
    if (context_.closing.load()) return;
    if (live_.listening || live_.live_stopping || operation_.importing_media()) return;
    const std::optional<std::int64_t> dialog_id = peers_.selection.active_dialog_id();
    if (!dialog_id) return;
    // The routes are checked before the session exists, so a missing device needs only a popup and
    // nothing has to be unwound.
    try {
        require_live_capture_routes();
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err,
                          "live capture route preflight failed\n" + core::exception_trace(std::current_exception()));
        context_.popups.show_critical(error.what());
        return;
    }
    peers_.meters.clear_activity();
    peers_.meters.refresh_activity_bars();
    // Set before the scheduler is built, because the flag decides below whether its queue is
    // bounded: no limit with cloud recognition, 2 waiting batches per device without it.
    // maybe_finish_live_drain clears it again.
    cloud_.cloud_operation_active = cloud_processing_active();

    std::string session_id;
    try {
        session_id = live_.live_session->start();
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, std::string("failed to start the live session: ") + error.what());
        context_.popups.show_critical(error.what());
        return;
    }
    live_.live_dialog_id = dialog_id;
    live_.live_scheduler = std::make_unique<audio::BoundedLiveBatchScheduler>(
        session_id,
        cloud_.cloud_operation_active ? std::nullopt : std::optional<int>(LIVE_MAX_PENDING_PER_DEVICE));
    // These values belong to one session and are read when its drain ends. A failure message left
    // from an earlier session would replace this one's final status.
    live_.live_echo_guard.clear();
    live_.live_echo_suppressed = 0;
    live_.live_queue_overflow = 0;
    live_.live_final_latency_seconds.clear();
    live_.live_drain_failure_message.reset();
    cloud_.live_fallback_abort_pending = false;
    timers_.live_drain_watchdog->stop();
    start_capture(session_id);
}

// Makes sure a recognition service is running, then starts the backend with callbacks tied to this
// session id. The session already exists here, so an exception cannot simply return: it goes
// through fail_start, which stops the session as well.
void LiveController::start_capture(const std::string& session_id) {
    try {
        // With recognition in the cloud no model was loaded, yet the remote side's speaker
        // analysis still runs in a worker of this machine.
        if (!peers_.readiness.transcription_service()) peers_.readiness.replace_transcription_service(true);
        const std::shared_ptr<recognition::TranscriptionService> service = peers_.readiness.transcription_service();
        if (!service) throw std::runtime_error(recognition::EXECUTOR_NOT_STARTED_MESSAGE);
        service->start();
        // Everything the callbacks touch is shared with them: a stop that hangs past the close
        // leaves them running on the backend's threads.
        const std::shared_ptr<audio::LiveSession> session = live_.live_session;
        const std::shared_ptr<HubHandle> hub = hub_;
        const std::shared_ptr<std::atomic<bool>> release_ready = release_ready_;
        peers_.backend.start(
            [session, hub, session_id](const core::AudioBatch& batch) {
                // The id is captured by value and passed with each batch, so the session can tell
                // which run a batch belongs to. When push returns no envelope, no signal is
                // emitted.
                std::optional<audio::LiveBatchEnvelope> envelope = session->push(session_id, batch);
                if (!envelope) return;
                hub->emit([&](AppSignals& signals) { Q_EMIT signals.batch_ready(*envelope); });
            },
            [hub](const std::string& message) {
                hub->emit([&](AppSignals& signals) { Q_EMIT signals.status_changed(message); });
            },
            [session, hub, release_ready, session_id](const core::ActivityUpdate& update) {
                // The release flag is raised only when the session reports it for this update, but
                // the activity signal goes out either way so the meters keep moving.
                if (session->note_capture_progress(session_id, update)) release_ready->store(true);
                hub->emit([&](AppSignals& signals) { Q_EMIT signals.activity_changed(update); });
            },
            audio::CaptureDeviceSelection{});
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err,
                          "failed to start listening\n" + core::exception_trace(std::current_exception()));
        fail_start(session_id, error.what());
        return;
    }
    // Set only after the backend has started without an exception. Until then stop_listening
    // returns at its guard and note_route_heard ignores reports.
    live_.listening = true;
    reload_.refresh_transport_state();
    // An engaged but empty set means that no source has been heard yet; note_route_heard fills it.
    routes_heard_.emplace();
}

// Shows the listening status once two different sources have been heard. For example, self, self,
// remote gives sizes 1, 1, 2, and the third call sets the status. The set is then dropped, so
// later reports return at the first check and do not overwrite newer status texts.
void LiveController::note_route_heard(core::Source source) {
    if (!routes_heard_ || !live_.listening) return;
    routes_heard_->insert(source);
    if (routes_heard_->size() < 2) return;
    routes_heard_.reset();
    set_status("Прослушивание");
}

// Unwinds a start that failed after the session was created, using the same capture stop and drain
// as an ordinary stop. live_stopping blocks a new start until that drain ends, and the stored
// message then becomes the final status. Errors from the session or the service are logged and do
// not keep the capture stop from being started.
void LiveController::fail_start(const std::string& session_id, const std::string& message) {
    context_.popups.show_critical(message);
    live_.live_drain_failure_message = "Ошибка запуска захвата: " + message;
    live_.live_stopping = true;
    try {
        live_.live_session->begin_stop(session_id);
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, std::string("failed to stop the failed live session: ") + error.what());
    }
    peers_.readiness.forget_preloaded_model_keys();
    try {
        if (const auto service = peers_.readiness.transcription_service()) service->stop(false, true);
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, std::string("failed to stop transcription after a failed start: ") +
                                                  error.what());
    }
    // A driver that never stops shows the watchdog's text instead of a silent drain.
    timers_.live_drain_watchdog->start();
    start_live_capture_stop(session_id);
    reload_.refresh_transport_state();
}

// Applies the same default device selection that start_capture gives the backend, so the check
// judges the same choice. All missing routes are gathered before throwing, so one message names
// both when neither the microphone nor the system sound is found.
void LiveController::require_live_capture_routes() {
    const std::vector<audio::CaptureDevice> selected =
        audio::select_capture_devices(peers_.backend.list_capture_devices(), audio::CaptureDeviceSelection{});
    bool has_self = false;
    bool has_remote = false;
    for (const audio::CaptureDevice& device : selected) {
        (device.source == core::Source::self ? has_self : has_remote) = true;
    }
    std::vector<std::string> missing;
    if (!has_self) missing.emplace_back("микрофон");
    if (!has_remote) missing.emplace_back("системный звук");
    if (!missing.empty()) throw std::runtime_error(missing_capture_routes_message(missing));
}

}  // namespace tindrel::ui
