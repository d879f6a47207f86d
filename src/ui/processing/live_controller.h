#pragma once

// Live listening on the open dialog: the start (the model gate, both capture routes, a new
// session with its scheduler, the capture callbacks), the ordering and echo filtering of the
// captured batches, their recognition jobs and the saving of their results, and the stop (capture
// stopped on a thread of its own, the drain of what is queued, the watchdog, the final status).
//
// All methods run on the window's thread. The capture threads, the recognition pool's completions
// and the stop thread reach it only through hub signals, by a handle that shutdown() clears; what
// they touch (the live session, the handle, the backend) outlives the window.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <QObject>

#include "audio/capture.h"
#include "audio/live_session.h"
#include "core/records.h"
#include "ui/app_signals.h"
#include "ui/cloud/cloud_account.h"
#include "ui/cloud/cloud_recognition.h"
#include "ui/context/dialog_selection.h"
#include "ui/context/edit_guard.h"
#include "ui/context/operation_state.h"
#include "ui/context/window_context.h"
#include "ui/context/window_reload.h"
#include "ui/processing/hub_handle.h"
#include "ui/processing/model_readiness.h"
#include "ui/processing/transcript_sink.h"
#include "ui/window_state.h"
#include "ui/window_widgets.h"

class QTimer;

namespace tindrel::recognition {
class TranscriptionService;
}

namespace tindrel::ui {

class LevelMeters;
class ProcessingPipeline;

// The peers the controller works with, each through its narrow side.
struct LivePeers {
    EditGuard& edit_guard;
    DialogSelection& selection;
    ModelReadiness& readiness;
    ProcessingPipeline& pipeline;
    LevelMeters& meters;
    TranscriptSink& sink;
    audio::AudioBackend& backend;
};

class LiveController : public QObject {
    Q_OBJECT

public:
    // `live` holds the flags the operation state reads and the session's records; `cloud` the
    // cloud snapshot and the fallback's abort flag.
    LiveController(WindowContext& context, LiveState& live, CloudState& cloud, const OperationState& operation,
                   const WindowTimers& timers, WindowReload& reload, LivePeers peers, QObject* parent = nullptr);
    ~LiveController() override;

    // Start.
    void start_listening();
    void start_listening_after_model();
    // Raises an error naming the missing routes.
    void require_live_capture_routes();

    // Ingress.
    void on_batch_ready(const audio::LiveBatchEnvelope& envelope);
    void drain_live_ingress(const std::string& session_id);
    void schedule_live_envelope(const audio::LiveBatchEnvelope& envelope);
    void complete_live_envelope(const audio::LiveBatchEnvelope& envelope);

    // Jobs.
    void submit_live_batch(const core::AudioBatch& batch, const std::optional<audio::LiveBatchEnvelope>& envelope);
    void on_transcription_ready(const TranscriptionOutput& output, const OptionalDialogId& dialog_id,
                                const std::string& job_id);
    void on_live_analysis_ready(const SpeakerTurns& turns, const OptionalDialogId& dialog_id,
                                const std::string& job_id);
    void on_live_attributed_ready(const std::string& job_id, const OptionalResults& results,
                                  const OptionalText& error);
    void on_transcription_failed(const std::string& message);
    void on_processing_failed(const std::string& job_id, const std::string& message);
    void fail_live_job(const std::string& job_id, const std::string& message);

    // Stop.
    void stop_listening();
    void start_live_capture_stop(const std::string& session_id);
    void on_live_capture_stopped(const std::string& session_id, const OptionalText& error);
    void maybe_finish_live_drain();
    void on_live_drain_timeout();

    // The pipeline's questions about a job's live records.
    bool holds_live_job(const std::string& job_id) const;
    // Forgets the job's envelope and batch; with `complete_envelope` the returned action frees
    // the device's slot (empty when the job held none).
    std::function<void()> release_job(const std::string& job_id, bool complete_envelope);

    // The cloud routing of recognition; without it every batch is recognised locally. It outlives
    // the controller.
    void set_cloud_recognition(CloudRecognition* recognition) { recognition_ = recognition; }
    // The local side of a failed cloud call (live_cloud_fallback.cpp): the job's audio recognised
    // by the local service, or the recording aborted with `detail` as its final status.
    void submit_local_recognition(const std::string& job_id, const core::AudioBatch& batch, std::int64_t dialog_id);
    void submit_local_attributed(const std::string& job_id, const core::AudioBatch& batch,
                                 const std::vector<core::SpeakerTurn>& turns, std::int64_t dialog_id);
    void drop_live_batch(const std::string& job_id) { live_.live_batches_by_job.erase(job_id); }
    void abort_after_failed_fallback(const std::string& detail);

    // The close: no late completion reaches the window any more, and the stop thread ends silently.
    void shutdown();
    // Where a recording's audio goes; without an account every batch is recognised locally.
    void set_cloud_account(CloudAccount* account) { cloud_account_ = account; }
    // The close's live phases, in this order.
    void discard_live_jobs();
    bool has_scheduler() const { return static_cast<bool>(live_.live_scheduler); }
    void cancel_scheduler_for_close();
    bool session_active() const;
    void abort_session_for_close();

    // What the tests read.
    const LiveState& state() const { return live_; }

private:
    // What the controller keeps of a submitted job: the service it went to and its outcome.
    struct LiveJob {
        std::weak_ptr<recognition::TranscriptionService> service;
        std::function<std::exception_ptr()> error;
    };

    void start_capture(const std::string& session_id);
    void fail_start(const std::string& session_id, const std::string& message);
    // Submits through `submit` to the current service; when that raises, the job fails and the
    // answer is absent (live_job_submission.h).
    template <typename Submit>
    auto submit_job(const std::string& job_id, const char* what, Submit submit)
        -> std::optional<std::invoke_result_t<Submit, recognition::TranscriptionService&>>;
    void submit_analysis(const std::string& job_id, const core::AudioBatch& batch, std::int64_t dialog_id);
    void submit_recognition(const std::string& job_id, const core::AudioBatch& batch, std::int64_t dialog_id);
    void submit_attributed(const std::string& job_id, const core::AudioBatch& batch,
                           const std::vector<core::SpeakerTurn>& turns, std::int64_t dialog_id);
    bool routes_to_cloud() const { return recognition_ != nullptr && recognition_->cloud_routing_active(); }
    // Stores results of a live job and shows them; the stored utterances in order.
    void store_results(const std::string& job_id, std::int64_t dialog_id,
                       const std::vector<core::TranscriptionResult>& results, bool as_media_results);
    void finish_job_with_status(const std::string& job_id);
    // "Прослушивание" while listening, else "Ожидание"; nothing during the drain, which shows its
    // own progress.
    void show_idle_status();
    // A job whose worker pool broke: the first such job of the current service replaces it.
    void replace_broken_service(const std::string& job_id);
    bool cloud_processing_active() const {
        return cloud_account_ != nullptr && cloud_account_->cloud_processing_active();
    }
    // "Прослушивание" once both routes have been heard: a started backend may take a moment
    // (seconds on a busy machine) before its streams record, and what is said meanwhile is lost.
    void note_route_heard(core::Source source);
    // Held microphone batches are let go by the remote side's progress or by their deadline.
    void arm_release_timer();
    void on_release_timer();
    void set_status(const std::string& message) { context_.status_line.set_status(message); }

    WindowContext& context_;
    LiveState& live_;
    CloudState& cloud_;
    const OperationState& operation_;
    const WindowTimers& timers_;
    WindowReload& reload_;
    LivePeers peers_;
    std::shared_ptr<HubHandle> hub_;
    CloudAccount* cloud_account_ = nullptr;
    // Shared with the stop thread: set once the window closes.
    std::shared_ptr<std::atomic<bool>> closing_;
    // Set by a capture thread when the remote side's progress let a held microphone batch go.
    std::shared_ptr<std::atomic<bool>> release_ready_;
    QTimer* release_timer_ = nullptr;
    // The routes that have reported a level since the start, until both have.
    std::optional<std::set<core::Source>> routes_heard_;
    std::map<std::string, LiveJob> jobs_;
    CloudRecognition* recognition_ = nullptr;
};

}  // namespace tindrel::ui
