// The captured batches on the window's thread: drained from the session together, ordered, judged
// by the echo guard, offered to the scheduler; and the end of a batch's job, which measures its
// latency and lets the device's next batch run.
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include <QTimer>

#include "core/logging.h"
#include "ui/processing/live_controller.h"
#include "ui/processing/live_figures.h"

namespace tindrel::ui {

namespace {

void log_info(const std::string& text) {
    core::log_quietly(spdlog::level::info, text);
}

std::string optional_number(const std::optional<double>& value) {
    return value ? std::to_string(*value) : "None";
}

}  // namespace

// The envelope serves as a wake-up call that names its session: what gets scheduled is whatever
// the drain returns, so batches that arrived together are ordered together. One from an earlier
// session is logged and ignored.
void LiveController::on_batch_ready(const audio::LiveBatchEnvelope& envelope) {
    if (context_.closing.load()) return;
    if (envelope.session_id != live_.live_session->session_id()) {
        log_info("ignoring stale live envelope session=" + envelope.session_id +
                 " sequence=" + std::to_string(envelope.sequence));
        return;
    }
    drain_live_ingress(envelope.session_id);
}

void LiveController::drain_live_ingress(const std::string& session_id) {
    std::vector<audio::LiveBatchEnvelope> drained;
    try {
        drained = live_.live_session->drain_ingress(session_id);
    } catch (const std::exception& error) {
        // A session that refuses the drain counts as having nothing to deliver; the release timer
        // then keeps its present state.
        log_info(std::string("no live ingress to drain: ") + error.what());
        return;
    }
    for (const audio::LiveBatchEnvelope& envelope : ordered_live_ingress(std::move(drained))) {
        schedule_live_envelope(envelope);
    }
    arm_release_timer();
}

void LiveController::arm_release_timer() {
    const std::optional<double> release_at = live_.live_session->next_release_at();
    if (!release_at) {
        release_timer_->stop();
        return;
    }
    // A deadline 1.5 s ahead gives 1500 ms and a timer of 1501 ms. The extra millisecond makes up
    // for the fraction the cast cuts off, so the timer is not set short of the deadline. A
    // deadline already past gives 1 ms. Waits are capped at a minute; on_release_timer drains and
    // arms again, so a longer wait is covered in several steps.
    const double wait_ms = std::max(0.0, (*release_at - audio::monotonic_seconds()) * 1000.0);
    release_timer_->start(static_cast<int>(std::min(wait_ms, 60'000.0)) + 1);
}

void LiveController::on_release_timer() {
    if (context_.closing.load()) return;
    const std::optional<std::string> session_id = live_.live_session->session_id();
    if (session_id) drain_live_ingress(*session_id);
}

// Must be called in the order ordered_live_ingress gives: a microphone batch is judged against the
// remote batches the echo guard has already observed, so a remote batch scheduled after it comes
// too late to expose it as echo.
void LiveController::schedule_live_envelope(const audio::LiveBatchEnvelope& envelope) {
    if (context_.closing.load()) return;
    if (cloud_.live_fallback_abort_pending) {
        log_info("dropping live envelope while local fallback is aborting session=" + envelope.session_id +
                 " sequence=" + std::to_string(envelope.sequence));
        return;
    }
    if (!live_.live_scheduler) return;
    const core::AudioBatch& batch = envelope.batch;
    if (batch.source == core::Source::self) {
        const audio::LiveEchoDecision decision = live_.live_echo_guard.observe(batch);
        if (decision.should_drop()) {
            ++live_.live_echo_suppressed;
            log_info("live echo suppressed source=self device=" + batch.device_name.value_or("None") +
                     " remote=" + decision.remote_device_name.value_or("None") +
                     " corr=" + optional_number(decision.correlation) +
                     " lag=" + optional_number(decision.lag_seconds));
            // A suppressed batch is never offered, so it takes no place in the device's queue and
            // leaves no job or envelope to complete.
            return;
        }
    }
    const audio::LiveScheduleResult result = live_.live_scheduler->offer(envelope);
    // A full queue loses this batch for good, which is why it is counted for the final status and
    // shown at once. Other refusals pass on without a message.
    if (!result.accepted && result.reason == audio::ScheduleReason::queue_full) {
        ++live_.live_queue_overflow;
        set_status("Live-очередь переполнена; пакет не обработан: " + live_device_key_text(envelope.device_key()));
        return;
    }
    // Only an accepted remote batch becomes an echo reference.
    if (result.accepted && batch.source == core::Source::remote) live_.live_echo_guard.observe(batch);
    // An accepted envelope without a dispatch waits in the scheduler; complete_live_envelope
    // submits it once the scheduler hands it out as the next one.
    if (result.dispatch) submit_live_batch(result.dispatch->batch, *result.dispatch);
}

void LiveController::complete_live_envelope(const audio::LiveBatchEnvelope& envelope) {
    // A job that outlives its session must not free a slot in the scheduler of the session that
    // followed.
    if (!live_.live_scheduler || envelope.session_id != live_.live_scheduler->session_id()) return;
    std::optional<audio::LiveBatchEnvelope> next;
    try {
        next = live_.live_scheduler->complete(envelope);
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::warn, "failed to complete live envelope session=" + envelope.session_id +
                                                   " sequence=" + std::to_string(envelope.sequence) +
                                                   " key=" + live_device_key_text(envelope.device_key()) + ": " +
                                                   error.what());
        return;
    }
    // Measured from capture to the end of the job, so waiting in the queue counts as well. Only
    // completions the scheduler accepted add a sample, and negative differences are stored as
    // zero.
    live_.live_final_latency_seconds.push_back(std::max(0.0, audio::monotonic_seconds() - envelope.captured_at));
    // The follow-up batch is submitted before the drain is checked, so the check runs with the new
    // job already registered. A submit that fails at once can come back into this method before it
    // returns.
    if (next) submit_live_batch(next->batch, *next);
    maybe_finish_live_drain();
}

}  // namespace tindrel::ui
