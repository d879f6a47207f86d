// Stop: capture ends on a thread of its own (the backend's stop blocks and delivers the last
// segments), the session drains what was captured and what is still in recognition, and ends with
// a final status. The watchdog ends a drain that makes no progress, and keeps reporting a driver
// that never stops.
#include <exception>
#include <string>
#include <vector>

#include <QTimer>

#include "core/daemon_thread.h"
#include "core/logging.h"
#include "ui/processing/level_meters.h"
#include "ui/processing/live_controller.h"
#include "ui/processing/live_figures.h"
#include "ui/processing/processing_pipeline.h"

namespace tindrel::ui {

namespace {

constexpr const char* CAPTURE_STOP_THREAD_PREFIX = "live-capture-stop-";
// Keeps thread names short: an id starting with "a1b2c3d4e5" gives "live-capture-stop-a1b2c3d4".
// substr accepts a shorter id and uses it whole.
constexpr std::size_t CAPTURE_STOP_THREAD_ID_CHARS = 8;

void log_error(const std::string& text) {
    core::log_quietly(spdlog::level::err, text);
}

std::string latency_list(const std::vector<double>& samples) {
    std::string text = "[";
    for (std::size_t i = 0; i < samples.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(samples[i]);
    return text + "]";
}

}  // namespace

// Begins an ordinary stop and returns without waiting for the driver. The rest follows from the
// capture thread's report in on_live_capture_stopped, or from the watchdog. Without a running
// session the call does nothing.
void LiveController::stop_listening() {
    const std::optional<std::string> session_id = live_.live_session->session_id();
    if (!live_.listening || !session_id) return;
    // Raised before listening is lowered, so at no point do both flags read false and let a new
    // start through.
    live_.live_stopping = true;
    try {
        live_.live_session->begin_stop(*session_id);
    } catch (const std::exception& error) {
        log_error(std::string("failed to begin the live stop: ") + error.what());
    }
    live_.listening = false;
    routes_heard_.reset();
    set_status("Останавливаю захват; сохраняю хвост реплики");
    reload_.refresh_transport_state();
    // Started before the stop thread, so a driver that hangs in stop is covered from the
    // beginning.
    timers_.live_drain_watchdog->start();
    start_live_capture_stop(*session_id);
}

void LiveController::start_live_capture_stop(const std::string& session_id) {
    // Only one stop thread may run at a time. While the previous one is alive a further request is
    // dropped, since that thread is already inside the backend's stop or about to report it.
    if (live_.live_capture_stop_thread && live_.live_capture_stop_thread->is_alive()) return;
    // The body shares what it touches: the close may give up on it and the window go first.
    live_.live_capture_stop_thread.reset();
    live_.live_capture_stop_thread.emplace(
        CAPTURE_STOP_THREAD_PREFIX + session_id.substr(0, CAPTURE_STOP_THREAD_ID_CHARS),
        [&backend = peers_.backend, hub = hub_, closing = closing_, session_id] {
            std::optional<std::string> failure;
            try {
                backend.stop();
            } catch (const std::exception& error) {
                core::log_quietly(spdlog::level::err, "failed to stop live audio capture\n" +
                                                          core::exception_trace(std::current_exception()));
                failure = error.what();
            }
            // Once the window is closing nobody needs the report, so the thread ends without
            // touching the signals.
            if (closing->load()) return;
            const bool sent = hub->emit(
                [&](AppSignals& signals) { Q_EMIT signals.live_capture_stopped(session_id, failure); });
            if (!sent) core::log_quietly(spdlog::level::info, "live capture stopped after Qt signal teardown");
        });
}

// Takes the stop thread's report and moves the session from stopping capture to draining.
void LiveController::on_live_capture_stopped(const std::string& session_id, const OptionalText& error) {
    // Its report is the thread's last act.
    live_.live_capture_stop_thread.reset();
    if (context_.closing.load()) return;
    // A report for another session, or one arriving when this session no longer waits for its
    // capture, must not advance the state.
    if (live_.live_session->session_id() != session_id ||
        live_.live_session->state() != audio::LiveSessionState::stopping_capture) {
        return;
    }
    // Replaces a message stored earlier, such as the one from fail_start, so the drain ends with
    // the stop error.
    if (error) live_.live_drain_failure_message = "Ошибка остановки захвата: " + *error;
    try {
        live_.live_session->capture_stopped(session_id);
    } catch (const std::exception& failure) {
        log_error(std::string("failed to mark live capture stopped: ") + failure.what());
        return;
    }
    // The blocking stop delivers the last segments, so they are taken in before the first check
    // for an idle queue. The watchdog is then restarted to time the drain separately from the
    // driver's stop.
    drain_live_ingress(session_id);
    timers_.live_drain_watchdog->start();
    maybe_finish_live_drain();
}

// Ends the session once its queue is empty. It may be called repeatedly: outside the draining
// state, or after the scheduler has been released, it returns at once.
void LiveController::maybe_finish_live_drain() {
    audio::LiveSession& session = *live_.live_session;
    const std::optional<std::string> session_id = session.session_id();
    if (session.state() != audio::LiveSessionState::draining || !session_id || !live_.live_scheduler) return;
    drain_live_ingress(*session_id);
    audio::BoundedLiveBatchScheduler& scheduler = *live_.live_scheduler;
    // Work still running or waiting restarts the watchdog, so the timeout counts from the latest
    // call and not from the start of the drain. With 1 active and 2 pending batches the status
    // shows 3.
    if (!scheduler.is_idle()) {
        timers_.live_drain_watchdog->start();
        set_status("Завершаю live-очередь: " + std::to_string(scheduler.active_count() + scheduler.pending_count()));
        return;
    }
    timers_.live_drain_watchdog->stop();
    // A failed finish is only logged. The cleanup below must still run, because live_stopping left
    // at true would block every later start.
    try {
        session.finish(*session_id, true);
    } catch (const std::exception& error) {
        log_error(std::string("failed to finish the live session: ") + error.what());
    }
    live_.live_scheduler.reset();
    live_.live_stopping = false;
    live_.live_dialog_id.reset();
    cloud_.cloud_operation_active = false;
    cloud_.live_fallback_abort_pending = false;
    peers_.meters.clear_activity();
    live_.live_echo_guard.clear();
    peers_.meters.refresh_activity_bars();
    reload_.refresh_transport_state();

    core::log_quietly(spdlog::level::info,
                      "live session finished echo_suppressed=" + std::to_string(live_.live_echo_suppressed) +
                          " queue_overflow=" + std::to_string(live_.live_queue_overflow) +
                          " latency_seconds=" + latency_list(live_.live_final_latency_seconds));
    // A stored failure takes the place of the usual summary. It is copied and cleared first, so it
    // is shown for this session only.
    if (live_.live_drain_failure_message) {
        const std::string failure = *live_.live_drain_failure_message;
        live_.live_drain_failure_message.reset();
        set_status(failure);
        return;
    }
    set_status(live_final_status(live_.live_echo_suppressed, live_.live_queue_overflow,
                                 live_.live_final_latency_seconds));
}

// Handles two kinds of stall. While the driver is still stopping, it reports that and rearms the
// timer, so the report repeats. While draining, it gives up: the remaining jobs are discarded and
// failed, the service is replaced and the session is finished.
void LiveController::on_live_drain_timeout() {
    if (!live_.live_stopping) return;
    audio::LiveSession& session = *live_.live_session;
    if (session.state() == audio::LiveSessionState::stopping_capture) {
        // Shown, not kept as the final status: once the driver has stopped, the session is no
        // longer blocked, and a start failure's own text is what the drain ends with.
        set_status("Аудиодрайвер еще останавливается; новая live-сессия пока заблокирована.");
        log_error("live capture stop did not finish within the drain watchdog");
        timers_.live_drain_watchdog->start();
        return;
    }
    if (session.state() != audio::LiveSessionState::draining || !live_.live_scheduler || !session.session_id()) {
        return;
    }
    // Counted before cancel_all, since the status text and the log need the number of jobs that
    // were still in the queue.
    const std::size_t remaining = live_.live_scheduler->active_count() + live_.live_scheduler->pending_count();
    const std::string text = "Live-очередь не завершилась вовремя; остановлено заданий: " + std::to_string(remaining) +
                             ". Live-модель будет загружена заново при следующем Start.";
    live_.live_drain_failure_message = text;
    log_error("live drain stalled; stopped jobs=" + std::to_string(remaining));

    // The ids are copied because the later loop erases entries from this map, which would
    // invalidate an iterator walking over it.
    std::vector<std::string> job_ids;
    for (const auto& [job_id, envelope] : live_.live_envelopes_by_job) job_ids.push_back(job_id);
    ProcessingPipeline& pipeline = peers_.pipeline;
    for (const std::string& job_id : job_ids) pipeline.discard_live_job(job_id);
    live_.live_scheduler->cancel_all();
    // Replacing the service stops its workers by force and forgets the loaded models, so the next
    // Start loads the live model again.
    try {
        peers_.readiness.replace_transcription_service(true);
    } catch (const std::exception& error) {
        log_error(std::string("failed to replace the live transcription service: ") + error.what());
    }
    // Each step has its own try block, so a job that cannot be marked failed is still finished,
    // and the jobs after it are still handled.
    for (const std::string& job_id : job_ids) {
        live_.live_envelopes_by_job.erase(job_id);
        live_.live_batches_by_job.erase(job_id);
        try {
            pipeline.mark_job_failed(job_id, text);
        } catch (const std::exception& error) {
            log_error("failed to mark stalled live job failed job_id=" + job_id + ": " + error.what());
        }
        try {
            pipeline.finish_processing_job(job_id);
        } catch (const std::exception& error) {
            log_error("failed to finish stalled live job job_id=" + job_id + ": " + error.what());
        }
    }
    maybe_finish_live_drain();
    context_.popups.show_warning(text);
    // Set again after the popup, so the text is shown even if maybe_finish_live_drain returned
    // before its final status.
    set_status(text);
}

}  // namespace tindrel::ui
