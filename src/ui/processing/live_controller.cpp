// The controller's construction, its hub connections, the job records the pipeline asks about and
// its part of the close.
#include "ui/processing/live_controller.h"

#include <vector>

#include <QTimer>

#include "core/logging.h"
#include "ui/processing/processing_pipeline.h"

namespace tindrel::ui {

// The connections below name this controller as their context object, so they end with it, and a
// signal emitted from another thread is queued to the controller's own thread.
LiveController::LiveController(WindowContext& context, LiveState& live, CloudState& cloud,
                               const OperationState& operation, const WindowTimers& timers, WindowReload& reload,
                               LivePeers peers, QObject* parent)
    : QObject(parent),
      context_(context),
      live_(live),
      cloud_(cloud),
      operation_(operation),
      timers_(timers),
      reload_(reload),
      peers_(peers),
      hub_(std::make_shared<HubHandle>(context.app_signals)),
      closing_(std::make_shared<std::atomic<bool>>(false)),
      release_ready_(std::make_shared<std::atomic<bool>>(false)),
      release_timer_(new QTimer(this)) {
    // Each start gives one on_release_timer call; another call needs another start.
    release_timer_->setSingleShot(true);
    connect(release_timer_, &QTimer::timeout, this, [this] { on_release_timer(); });
    connect(timers_.live_drain_watchdog, &QTimer::timeout, this, [this] { on_live_drain_timeout(); });

    AppSignals& signals = context_.app_signals;
    connect(&signals, &AppSignals::batch_ready, this,
            [this](const audio::LiveBatchEnvelope& envelope) { on_batch_ready(envelope); });
    // The level table is the meters'; a report here only lets go what the remote side's progress
    // released.
    connect(&signals, &AppSignals::activity_changed, this, [this](const core::ActivityUpdate& update) {
        note_route_heard(update.source);
        // exchange reads and clears the flag in one atomic step, so one raised flag leads to one
        // call here: true becomes false and on_release_timer runs, and the next report finds false
        // and skips it. A flag raised just after the exchange is kept for a later report.
        if (release_ready_->exchange(false)) on_release_timer();
    });
    connect(&signals, &AppSignals::live_capture_stopped, this,
            [this](const std::string& session_id, const OptionalText& error) {
                on_live_capture_stopped(session_id, error);
            });
    connect(&signals, &AppSignals::transcription_ready, this,
            [this](const TranscriptionOutput& output, const OptionalDialogId& dialog_id, const std::string& job_id) {
                on_transcription_ready(output, dialog_id, job_id);
            });
    connect(&signals, &AppSignals::transcription_failed, this,
            [this](const std::string& message) { on_transcription_failed(message); });
    connect(&signals, &AppSignals::processing_failed, this,
            [this](const std::string& job_id, const std::string& message) { on_processing_failed(job_id, message); });
    connect(&signals, &AppSignals::live_analysis_ready, this,
            [this](const SpeakerTurns& turns, const OptionalDialogId& dialog_id, const std::string& job_id) {
                on_live_analysis_ready(turns, dialog_id, job_id);
            });
    connect(&signals, &AppSignals::live_attributed_ready, this,
            [this](const std::string& job_id, const OptionalResults& results, const OptionalText& error) {
                on_live_attributed_ready(job_id, results, error);
            });
}

LiveController::~LiveController() {
    // The close may already have called shutdown. Repeating it is harmless: it stores the same
    // flag, clears the handle again and stops a timer that still exists, as child objects are
    // deleted only after this body.
    shutdown();
}

// The three tables need not agree. abort_after_failed_fallback, for one, erases the envelope and
// the batch itself but does not touch jobs_, so a job may be held by a single table.
bool LiveController::holds_live_job(const std::string& job_id) const {
    return live_.live_envelopes_by_job.contains(job_id) || live_.live_batches_by_job.contains(job_id) ||
           jobs_.contains(job_id);
}

// The records go at once, while completing the envelope is left to the caller. A second call for
// the same job finds no envelope and returns an empty function, so an envelope is handed out for
// completion at most once. The result must be tested before it is called, since calling an empty
// std::function throws.
std::function<void()> LiveController::release_job(const std::string& job_id, bool complete_envelope) {
    live_.live_batches_by_job.erase(job_id);
    jobs_.erase(job_id);
    const auto found = live_.live_envelopes_by_job.find(job_id);
    if (found == live_.live_envelopes_by_job.end()) return {};
    // Moved out before the erase, which destroys the element and invalidates the iterator.
    audio::LiveBatchEnvelope envelope = std::move(found->second);
    live_.live_envelopes_by_job.erase(found);
    if (!complete_envelope) return {};
    // The action owns the envelope but holds a plain pointer to the controller, so it has to run
    // while the controller exists.
    return [this, envelope = std::move(envelope)] { complete_live_envelope(envelope); };
}

void LiveController::shutdown() {
    closing_->store(true);
    // Waits for an emit in progress on another thread; once it returns, nothing more reaches the
    // hub through this handle. The handle and the closing flag are shared pointers, so a holder of
    // a copy can still use them after the controller is gone.
    hub_->clear();
    release_timer_->stop();
}

void LiveController::discard_live_jobs() {
    // The ids are copied first so that the pipeline is not called while a table is being iterated,
    // where an erase could invalidate the iterator. A job found in all three tables is listed
    // three times, so discard_live_job has to accept a repeated id.
    std::vector<std::string> ids;
    for (const auto& [job_id, envelope] : live_.live_envelopes_by_job) ids.push_back(job_id);
    for (const auto& [job_id, batch] : live_.live_batches_by_job) ids.push_back(job_id);
    for (const auto& [job_id, job] : jobs_) ids.push_back(job_id);
    for (const std::string& job_id : ids) peers_.pipeline.discard_live_job(job_id);
    // Envelopes are dropped here without being completed, unlike in release_job with
    // complete_envelope set.
    live_.live_envelopes_by_job.clear();
    live_.live_batches_by_job.clear();
    jobs_.clear();
}

void LiveController::cancel_scheduler_for_close() {
    // There may be no scheduler, in which case there is nothing to cancel.
    if (live_.live_scheduler) live_.live_scheduler->cancel_all();
}

bool LiveController::session_active() const {
    // Every state but idle counts as active, so a session in stopping_capture still gives true.
    // The session object must exist when this is called.
    return live_.live_session->state() != audio::LiveSessionState::idle;
}

void LiveController::abort_session_for_close() {
    live_.live_session->abort();
}

}  // namespace tindrel::ui
