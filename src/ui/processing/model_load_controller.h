#pragma once

// The gate in front of every use of a local recognition model: it runs the requested action at
// once when the right model is loaded in the transcription service's workers, otherwise asks the
// user (with the model's download size, memory and worker figures), prepares the model (installs
// the Parakeet runtime, preloads a cached Whisper model, or downloads a missing one and then
// preloads it), shows stage, bytes, speed and elapsed time meanwhile, applies the runtime the
// workers loaded and runs the pending action. It also owns the recognition runtime choice, the
// recognition services and their factories.
//
// Every asynchronous step carries the generation of the load it belongs to: a result of an older
// load, or of a load that was stopped or failed, is ignored. All methods run on the window's
// thread; the installer task and the preload's completion reach it only through hub signals.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <QObject>

#include "acquisition/download_service.h"
#include "core/records.h"
#include "recognition/media/media_import_service.h"
#include "recognition/runtime.h"
#include "recognition/transcription_service.h"
#include "ui/cloud/cloud_account.h"
#include "ui/context/operation_state.h"
#include "ui/context/window_context.h"
#include "ui/context/window_reload.h"
#include "ui/processing/hub_handle.h"
#include "ui/processing/import_services.h"
#include "ui/processing/model_readiness.h"
#include "ui/task_pool.h"
#include "ui/window_records.h"
#include "ui/window_state.h"
#include "ui/window_widgets.h"

class QWidget;

namespace tindrel::ui {

// Which key the workers' runtime stands for: the runtime resolved for the model when the loaded
// one has its key (its label and reason are the ones shown), else the loaded one.
recognition::WhisperRuntime loaded_runtime_to_apply(const recognition::WhisperRuntime& resolved,
                                                    const recognition::WhisperRuntime& loaded);

// The programs the controller's workers run; this program itself by default.
struct ModelLoadWorkers {
    std::optional<std::filesystem::path> executable;
};

class ModelLoadController : public QObject, public ModelReadiness, public ImportServices {
    Q_OBJECT

public:
    // `flags` holds the two flags the operation state reads (a load runs, a download job is
    // active); `cloud` the fallback hooks a failed or stopped load rejects. `window` shows the
    // load in its title. Resolves the live model's runtime; makes no service.
    ModelLoadController(WindowContext& context, ModelLoadState& flags, CloudState& cloud,
                        const OperationState& operation, const WindowWidgets& widgets, const WindowTimers& timers,
                        WindowReload& reload, QWidget& window, QObject* parent = nullptr);
    ~ModelLoadController() override;

    // ModelReadiness.
    void ensure_model_loaded_then(std::string_view operation_label, std::function<void()> action,
                                  const std::optional<std::string>& model_size, bool live_mode) override;
    bool live_model_ready() const override;
    void forget_preloaded_model_keys() override;
    void replace_transcription_service(bool live_mode) override;
    std::shared_ptr<recognition::TranscriptionService> transcription_service() const override;

    bool local_model_is_ready(const std::string& model, const recognition::WhisperRuntime& runtime,
                              bool live_mode) const;
    bool confirm_model_load(const std::string& model, const recognition::WhisperRuntime& runtime,
                            std::string_view operation_label, bool live_mode);
    void begin_model_load(const std::string& model, const recognition::WhisperRuntime& runtime, const ModelKey& key,
                          bool live_mode);

    // Stop while a load runs: cancels the install, the download and the preload, forgets the
    // load, and leaves a fresh service for the right model.
    void stop_model_load();

    // The cloud's local fallback: what runs once the load it started has succeeded, and the
    // rejection of what waits for it (the failure hook is called with `message`).
    void set_pending_after_model_load(std::function<void()> action) { pending_after_model_load_ = std::move(action); }
    void reject_pending_model_load(const std::string& message);

    // The close: later results of the load are ignored and its follow-up is dropped; the hub
    // handle is cleared, so no late completion reaches the window.
    void shutdown();
    // The close's later phases, in this order.
    void cancel_runtime_install_for_close();
    void close_model_download_for_close();
    void stop_transcription_for_close();
    void shut_down_install_pool_for_close();
    void stop_media_import_for_close();

    // The first step of every processing drain: the download worker's records.
    void drain_model_download_events();
    // A preload's or an install's progress record.
    void handle_model_load_progress(const core::ModelLoadProgress& progress);
    // The 1-second refresh of the status line, title, bar and detail while a load runs.
    void refresh_model_load_status();

    // Runtime choice.
    static ModelKey model_key(const std::string& model, const recognition::WhisperRuntime& runtime);
    recognition::WhisperRuntime runtime_for_model(const std::string& model) override;
    void refresh_whisper_runtime(const std::string& model);
    recognition::WhisperRuntime resolve_runtime_for_settings(const std::string& model) const;
    const recognition::WhisperRuntime& whisper_runtime() const { return whisper_runtime_; }
    const std::string& whisper_runtime_model() const { return whisper_runtime_model_; }
    const std::map<std::string, recognition::WhisperRuntime>& whisper_runtime_by_model() const {
        return whisper_runtime_by_model_;
    }

    // Service factories.
    std::shared_ptr<recognition::TranscriptionService> new_transcription_service(
        const std::string& model, const std::optional<std::string>& model_path, bool live_mode);
    std::shared_ptr<recognition::MediaImportService> new_media_import_service(const std::string& model);
    static void stop_worker_service(recognition::TranscriptionService* service, bool force);
    static void stop_worker_service(recognition::MediaImportService* service, bool force);
    // ImportServices: the media import service of the file model; null until the file model is
    // chosen or an import replaces it.
    std::shared_ptr<recognition::MediaImportService> media_import_service() const override { return media_import_; }
    void replace_media_import_service() override;

    // The file-model selector: ignored while listening or importing; otherwise the chosen model
    // becomes the file model of the settings (saved), the loaded models are forgotten and a media
    // import service is made for it.
    void model_changed(const std::string& model);

    // What the tests and the window's state read.
    const std::set<ModelKey, ModelKeyOrder>& preloaded_model_keys() const { return preloaded_model_keys_; }
    std::int64_t model_load_generation() const { return generation_; }
    std::optional<std::int64_t> model_load_active_generation() const { return active_generation_; }
    const std::string& model_load_stage() const { return load_.stage; }
    bool has_pending_action() const { return static_cast<bool>(pending_after_model_load_); }
    const acquisition::ModelDownloadService& model_download_service() const { return *download_service_; }
    acquisition::ModelDownloadService& model_download_service() { return *download_service_; }
    const TaskPool& model_install_executor() const { return *install_executor_; }
    // Runs the workers of later services and downloads from `workers` (the tests' own program).
    void use_workers(const ModelLoadWorkers& workers);
    // The monotonic clock the elapsed time is read from (tests move it).
    void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }
    // With cloud processing active the gate lets every action run at once.
    void set_cloud_account(const CloudAccount* account) { cloud_account_ = account; }

private:
    // One load, from its start to its end; cleared whole when it ends.
    struct Load {
        std::optional<ModelKey> key;
        double started_at = 0.0;  // monotonic
        std::string model;
        bool is_live = false;
        std::string runtime_label;
        std::string stage;
        std::optional<std::int64_t> downloaded_bytes;
        std::optional<std::int64_t> total_bytes;
        std::string detail;
    };

    // Steps.
    void begin_parakeet_install(const std::string& model, const recognition::WhisperRuntime& runtime,
                                const ModelKey& key);
    void on_parakeet_install_ready(std::int64_t generation, const std::string& model,
                                   const recognition::WhisperRuntime& runtime, const ModelKey& key,
                                   const std::string& model_path);
    void start_model_preload(const std::string& model, const recognition::WhisperRuntime& runtime,
                             const ModelKey& key, const std::string& model_path);
    void on_model_load_ready(std::int64_t generation, const ModelKey& key, const recognition::WhisperRuntime& loaded);
    void on_model_load_failed(std::int64_t generation, const ModelKey& key, const std::string& message);
    void finish_model_load_failed(const std::string& message);
    void invalidate_model_load_callbacks();
    void recreate_transcription_after_model_load_failure(bool live_mode);
    // The service's workers end by force and its loaded models are forgotten; a failure is logged.
    void stop_transcription_by_force(const std::string& failure_log);
    void finish_model_load_ui();
    bool current_load_is(std::int64_t generation, const ModelKey& key) const;

    // Display.
    void set_bar_busy(const std::string& text);
    void set_bar_value(int value, const std::string& text);
    void show_load_stage(const std::string& stage, const std::string& detail);
    void show_runtime_label();
    void refresh_settings_summary() {}  // the settings summary comes with the settings dialog

    WindowContext& context_;
    ModelLoadState& flags_;
    CloudState& cloud_;
    const OperationState& operation_;
    const WindowWidgets& widgets_;
    const WindowTimers& timers_;
    WindowReload& reload_;
    QWidget& window_;
    std::shared_ptr<HubHandle> hub_;
    std::function<double()> clock_;
    const CloudAccount* cloud_account_ = nullptr;

    // Runtime choice.
    std::string whisper_runtime_model_;
    recognition::WhisperRuntime whisper_runtime_;
    std::map<std::string, recognition::WhisperRuntime> whisper_runtime_by_model_;

    // Services.
    ModelLoadWorkers workers_;
    std::shared_ptr<recognition::TranscriptionService> transcription_;
    std::shared_ptr<recognition::MediaImportService> media_import_;
    std::set<ModelKey, ModelKeyOrder> preloaded_model_keys_;
    std::unique_ptr<acquisition::ModelDownloadService> download_service_;
    std::unique_ptr<TaskPool> install_executor_;
    std::optional<std::string> whisper_model_path_;
    std::optional<std::string> whisper_model_path_model_;

    // The load.
    Load load_;
    std::int64_t generation_ = 0;
    std::optional<std::int64_t> active_generation_;
    std::function<void()> pending_after_model_load_;
    std::optional<PendingSttDownload> pending_stt_download_;
    std::shared_ptr<BackgroundTask> install_future_;
    std::shared_ptr<std::atomic<bool>> install_cancel_event_;
    std::optional<recognition::TranscriptionFuture<recognition::WhisperRuntime>> preload_future_;
};

}  // namespace tindrel::ui
