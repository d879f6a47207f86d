#pragma once

// Media import in the window: the Recognize button's choices (a file or a folder, the stream
// plans of a container), one dialog per file or plan (or one for the folder), and the file loop:
// each file analysed by the media import service, its turns coalesced and recognised by the
// transcription service under an adaptive worker limit that backs off after a memory failure,
// the results stored in turn order by the processing pipeline; then the file's completion,
// pause, resume, stop, the import's finish and the import bar.
//
// All methods run on the window's thread. The services' completions reach it only through hub
// signals, by a handle that shutdown() clears; failures found while submitting are queued the
// same way, so they are handled after the submitting call has returned.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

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
#include "ui/processing/import_services.h"
#include "ui/processing/media_adaptive_workers.h"
#include "ui/processing/media_import_observer.h"
#include "ui/processing/media_import_records.h"
#include "ui/processing/model_readiness.h"
#include "ui/window_state.h"
#include "ui/window_widgets.h"

class QWidget;

namespace tindrel::ui {

class ProcessingPipeline;

// The peers the controller works with, each through its narrow side.
struct MediaImportPeers {
    EditGuard& edit_guard;
    DialogSelection& selection;
    ModelReadiness& readiness;
    ImportServices& services;
    ProcessingPipeline& pipeline;
    // The parent of the file and folder choosers.
    QWidget& window;
};

using MediaItemPointer = std::shared_ptr<const MediaImportQueueItem>;
using MediaUnitPointer = std::shared_ptr<const MediaTurnQueueItem>;

class MediaImportController : public QObject {
    Q_OBJECT

public:
    // `media` holds the flags the operation state reads and the import's queues; `cloud` the cloud
    // snapshot and the keys of units sent to the cloud.
    MediaImportController(WindowContext& context, MediaImportState& media, CloudState& cloud,
                          const OperationState& operation, const WindowWidgets& widgets, WindowReload& reload,
                          MediaImportPeers peers, QObject* parent = nullptr);
    ~MediaImportController() override;

    // Choosing what to import (media_import_request.cpp).
    void recognize_media();
    void create_file_import_after_model(const std::filesystem::path& path);
    void create_folder_import_after_model(const std::filesystem::path& root,
                                          const std::vector<std::filesystem::path>& files, bool single_dialog,
                                          double recognized_at);
    // Absent when the user cancels the prompt.
    std::optional<std::vector<core::AudioExtractionPlan>> choose_media_audio_plans(const std::filesystem::path& path);

    // The file loop (media_import_queue.cpp).
    void start_media_import(std::vector<MediaImportQueueItem> items, bool single_dialog,
                            std::optional<std::int64_t> select_dialog_id);
    void submit_next_media_file();
    void on_media_analysis_ready(const MediaImportQueueItem& item, const core::MediaFileAnalysis& analysis);
    void on_media_import_failed(const MediaImportQueueItem& item, const std::string& message);

    // The units of the current file (media_import_units.cpp).
    void submit_media_turns();
    void on_media_turn_ready(const TurnKey& key, std::int64_t generation, const TranscriptionOutput& output);
    void on_media_turn_failed(const TurnKey& key, std::int64_t generation, const std::string& message,
                              bool memory_failure, const OptionalFlag& cancelled);
    void refresh_media_import_worker_limit(const std::optional<std::string>& model = std::nullopt);
    void reset_media_adaptive_workers();

    // Ends (media_import_finish.cpp).
    void complete_current_media_file();
    void resume_media_import();
    void request_stop_media_import();
    void finish_media_import(bool stopped);
    void cleanup_current_media_audio();
    void update_media_import_progress(const std::string& stage, const std::string& current_name);
    void update_media_import_progress_from_event(const core::ProcessingProgress& progress);

    // The cloud routing of recognition; without it every unit is recognised locally. It outlives
    // the controller.
    void set_cloud_recognition(CloudRecognition* recognition) { recognition_ = recognition; }
    // The local side of a failed cloud call (media_import_cloud_fallback.cpp): the unit in flight
    // submitted again to the local service under its current generation, or the import stopped
    // with `detail` as its reason.
    void retry_media_turn_locally(const TurnKey& key);
    void stop_import_after_failed_fallback(const std::string& detail);

    // The close: no late completion reaches the window any more.
    void shutdown();
    // Where an import's units go; without an account every unit is recognised locally.
    void set_cloud_account(CloudAccount* account) { cloud_account_ = account; }

    const MediaImportState& state() const { return media_; }
    // For the import benchmark aid only; absent by default. The observer outlives the controller.
    void set_observer(MediaImportObserver* observer) { observer_ = observer; }

private:
    // Analysis to units (media_import_analysis.cpp).
    void fallback_attributed_job_to_turns(const TurnKey& failed_key, const MediaTurnQueueItem& failed_item,
                                          const std::string& message, bool restart_transcription);
    void handle_media_turn_memory_failure(const TurnKey& key, const MediaTurnQueueItem& unit,
                                          const std::string& message);
    void restart_transcription_after_memory_failure();
    void record_media_turn_success();
    // Submits one unit to the local pool under `generation`; raises what the submit raises.
    void submit_unit_locally(const TurnKey& key, const MediaTurnQueueItem& unit, std::int64_t generation);
    // The counts of units in flight follow a submission.
    void note_unit_in_flight(const TurnKey& key, const MediaTurnQueueItem& unit);
    // A unit that could not be submitted for a reason other than memory: nothing more of its file is
    // submitted, and the file completes with the warning once its units in flight are back.
    void drop_current_file_after_failed_submission(const std::string& message);
    // After a unit came back: stop, file completion or more units.
    void after_unit_returned();
    void update_media_turn_progress(const MediaTurnQueueItem& unit);
    // The bar at the current file's transcription: its done units of its total, with `detail`.
    void show_transcription_progress(const std::string& detail);
    void finish_if_idle_after_stop();
    // Stops the import for `reason`: nothing queued is started any more.
    void stop_import(std::string reason);
    void reset_import_records();
    // The current file's audio (deleted), units, generations and counts are gone.
    void forget_current_file();
    void show_import_bar(int value, const std::string& text);
    // The dialog list without the chat, the open dialog kept.
    void reload_dialog_list();
    void set_status(const std::string& message) { context_.status_line.set_status(message); }
    AdaptiveWorkers adaptive() const;
    void set_adaptive(const AdaptiveWorkers& workers);
    const std::string& file_model() const { return context_.settings.transcription.model_size; }
    std::string item_name(const MediaImportQueueItem& item) const;
    bool turn_done(const TurnKey& key) const;
    // The answer (a result or a failure) is of the unit's current submission, still in flight;
    // otherwise it is logged as stale or orphan.
    bool unit_answer_expected(const TurnKey& key, std::int64_t generation, const char* what) const;

    WindowContext& context_;
    MediaImportState& media_;
    CloudState& cloud_;
    const OperationState& operation_;
    const WindowWidgets& widgets_;
    WindowReload& reload_;
    MediaImportPeers peers_;
    std::shared_ptr<HubHandle> hub_;
    CloudAccount* cloud_account_ = nullptr;
    // The runtime label of the file model, resolved when the import starts.
    std::string runtime_label_;
    MediaImportObserver* observer_ = nullptr;
    CloudRecognition* recognition_ = nullptr;
};

}  // namespace tindrel::ui
