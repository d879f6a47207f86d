#pragma once

// The state the main window holds: its shell's, and, grouped by their future owners, the state of
// the controllers still to come (live listening, model loading, media import,
// summaries, the cloud account). Each group becomes the private state of its controller; until
// then the window holds it and the panels see it only through the OperationState. The chat, the
// dialog list and the speakers table keep their state in their own classes. Each field keeps its
// name in the window's design without the leading underscore. All of it lives on the window's
// thread; the one field another thread reads is `closing`, which is atomic.
//
// Services are held through forward declarations; those whose classes come with later parts of
// the window (the cloud account, the recognition and media import services, the queued import
// records) stay empty until their parts make them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "acquisition/download_service.h"
#include "audio/live_batch_scheduler.h"
#include "audio/live_echo_guard.h"
#include "audio/live_session.h"
#include "core/daemon_thread.h"
#include "core/records.h"
#include "recognition/runtime.h"
#include "settings/settings_io.h"
#include "store/transcript_repository.h"
#include "ui/task_pool.h"
#include "ui/window_records.h"

class QWidget;

namespace tindrel::recognition {
class TranscriptionService;
class MediaImportService;
}  // namespace tindrel::recognition

namespace tindrel::summaries {
class DialogSummaryService;
class SummaryBackend;
}  // namespace tindrel::summaries

namespace tindrel::cloud {
class OidcAuthClient;
class CloudApiClient;
class CloudProcessingService;
}  // namespace tindrel::cloud

namespace tindrel::ui {

struct MediaImportQueueItem;
struct MediaTurnQueueItem;

// The window shell: closing, tabs, theme and sidebar.
struct ShellState {
    std::atomic<bool> closing{false};
    // A tab change is being rolled back.
    bool navigation_guard_active = false;
    int previous_tab_index = 0;
    bool applying_theme = false;
    std::optional<std::string> applied_theme_mode;
    bool restoring_sidebar_width = false;
    int desired_sidebar_width = 0;  // from the interface settings at construction
};

// The summary engine, its pool and the running summary job or model download.
struct SummaryState {
    std::shared_ptr<summaries::DialogSummaryService> summary_service;
    std::unique_ptr<TaskPool> summary_executor;
    bool summary_running = false;
    bool summary_model_loading = false;
    std::optional<std::string> pending_summary_model_pull;
    std::optional<double> summary_started_at;  // monotonic
    std::int64_t summary_source_count = 0;
    std::optional<double> summary_created_at;  // wall clock
    std::optional<std::string> summary_job_id;
    std::shared_ptr<BackgroundTask> summary_future;
    std::shared_ptr<BackgroundTask> summary_model_future;
    std::optional<std::string> summary_model_job_id;
    std::shared_ptr<summaries::SummaryBackend> summary_model_job_service;
    // In the order they were stopped.
    std::vector<std::string> stopped_summary_job_ids;
};

// The cloud account and the routing of work to the cloud.
struct CloudState {
    std::unique_ptr<TaskPool> cloud_executor;
    std::optional<std::string> cloud_config_error;
    nlohmann::json cloud_profile = nlohmann::json::object();
    double cloud_profile_loaded_at = 0.0;  // monotonic
    bool cloud_profile_loading = false;
    bool cloud_operation_active = false;
    std::int64_t auth_generation = 0;
    bool auth_in_progress = false;
    bool pending_cloud_switch = false;
    std::shared_ptr<cloud::OidcAuthClient> auth_client;
    std::shared_ptr<cloud::CloudApiClient> cloud_api;
    std::shared_ptr<cloud::CloudProcessingService> cloud_processing;
    std::function<void(const std::string& message)> pending_model_load_failure;
    std::vector<LocalFallbackWaiter> local_fallback_waiters;
    bool cloud_local_fallback_pending = false;
    std::optional<LocalFallbackTarget> local_fallback_target;
    bool live_fallback_abort_pending = false;
    std::set<TurnKey> cloud_media_turn_keys;
    std::map<TurnKey, std::shared_ptr<BackgroundTask>> cloud_media_futures;
};

// The two flags of the recognition model load that the operation state reads; the load's own
// state is the model load controller's.
struct ModelLoadState {
    bool model_loading = false;
    std::optional<std::string> active_model_download_job_id;
};

// Live listening.
struct LiveState {
    bool listening = false;
    bool live_stopping = false;
    // Shared with the capture callbacks, which may outlive the window when a stop hangs.
    std::shared_ptr<audio::LiveSession> live_session = std::make_shared<audio::LiveSession>();
    std::unique_ptr<audio::BoundedLiveBatchScheduler> live_scheduler;
    audio::LiveEchoGuard live_echo_guard;
    std::map<std::string, audio::LiveBatchEnvelope> live_envelopes_by_job;
    std::map<std::string, core::AudioBatch> live_batches_by_job;
    std::optional<std::int64_t> live_dialog_id;
    std::int64_t live_echo_suppressed = 0;
    std::int64_t live_queue_overflow = 0;
    std::vector<double> live_final_latency_seconds;
    std::optional<std::string> live_drain_failure_message;
    // Stops capture off the window thread; never joined without a bound.
    std::optional<core::DaemonThread> live_capture_stop_thread;
};

// Media import.
struct MediaImportState {
    bool importing_media = false;
    bool import_paused = false;
    bool import_stop_requested = false;
    std::optional<std::string> media_import_pause_reason;
    std::optional<std::string> media_import_stop_reason;
    std::vector<std::shared_ptr<const MediaImportQueueItem>> media_import_queue;
    std::int64_t media_import_total = 0;
    std::int64_t media_import_done_count = 0;
    bool media_import_single_dialog = false;
    double media_import_base_started_at = 0.0;  // wall clock
    double media_import_timeline_offset = 0.0;  // seconds
    std::vector<std::string> media_import_warnings;
    std::shared_ptr<const MediaImportQueueItem> media_import_current_item;
    double media_current_duration_seconds = 0.0;
    std::int64_t media_current_turn_total = 0;
    std::int64_t media_current_turn_done = 0;
    std::optional<std::string> media_current_temp_audio_path;
    double media_import_completed_weight = 0.0;
    double media_import_total_weight = 0.0;
    std::map<std::string, std::shared_ptr<const MediaImportQueueItem>> media_import_item_by_job;
    std::vector<std::shared_ptr<const MediaTurnQueueItem>> media_turn_queue;
    std::map<TurnKey, std::shared_ptr<const MediaTurnQueueItem>> media_active_turns;
    std::map<TurnKey, std::int64_t> media_turn_submission_generation;
    std::map<std::string, MediaImportTelemetry> media_telemetry_by_job;
    int media_import_max_inflight_turns = 1;  // the worker count of the file model, at construction
    int media_import_adaptive_limit = 1;
    int media_import_last_stable_worker_limit = 1;
    int media_import_max_reached_workers = 1;
    bool media_import_memory_warning_shown = false;
    int media_import_warmed_turn_slots = 0;
};

struct WindowState {
    // The seven settings records; each is replaced whole, never changed in place.
    settings::LoadedSettings settings;
    ShellState shell;
    SummaryState summaries;
    CloudState cloud;
    ModelLoadState model_load;
    LiveState live;
    MediaImportState media_import;
};

}  // namespace tindrel::ui
