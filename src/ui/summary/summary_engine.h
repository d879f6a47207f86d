#pragma once

// The window's one summary engine over one language-model backend, and the one-thread summary
// pool every summary job and model download runs on: the backend chosen from the summary
// settings, the engine replaced when they change or when a running operation is stopped, a
// summary model downloaded ahead of use, and the progress of summary operations on the summary
// tab. A stopped pool is never waited for: it is set aside, its work runs on holding the engine
// and backend it started with, and it is reaped once idle.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QObject>

#include "credentials/credential_store.h"
#include "settings/settings_records.h"
#include "summaries/dialog_summary_service.h"
#include "summaries/model_fit.h"
#include "summaries/summary_backend.h"
#include "summaries/summary_constants.h"
#include "ui/app_signals.h"
#include "ui/context/operation_state.h"
#include "ui/context/window_context.h"
#include "ui/context/window_reload.h"
#include "ui/summary/guarded_window.h"
#include "ui/window_state.h"
#include "ui/window_widgets.h"

namespace tindrel::ui {

// (backend id, authored label).
using SummaryBackendChoice = std::pair<std::string_view, std::string_view>;

class SummaryEngine : public QObject {
    Q_OBJECT

public:
    // `state` holds the engine, the pool and the flags the operation state reads;
    // `live_runtime_label` gives the label of the live recognition runtime.
    SummaryEngine(WindowContext& context, SummaryState& state, const OperationState& operation,
                  const WindowWidgets& widgets, WindowReload& reload, credentials::CredentialStore* credential_store,
                  std::function<std::string()> live_runtime_label, QObject* parent = nullptr);
    ~SummaryEngine() override;
    SummaryEngine(const SummaryEngine&) = delete;
    SummaryEngine& operator=(const SummaryEngine&) = delete;

    // The backends in the order the settings show them; Ollama only while it is installed.
    std::vector<SummaryBackendChoice> summary_backend_choices() const;
    // The row's label, or the id itself.
    std::string summary_backend_label(std::string_view id) const;
    // The backend that runs for a setting (default: the stored one): "ollama" only while the
    // service answers its version probe.
    std::string effective_summary_backend(std::optional<std::string_view> backend = std::nullopt) const;
    std::shared_ptr<summaries::SummaryBackend> new_summary_backend() const;
    // Refused with a popup while the window is busy.
    void apply_summary_settings(const settings::SummarySettings& settings);
    // Into the window's record and the settings file (keys through the credential store); a failed
    // save is logged and the caller goes on. The engine stays.
    void store_summary_settings(const settings::SummarySettings& settings);

    bool summary_hf_download_needed(const std::string& model_name) const;
    // The memory estimate of a catalogue model under the summary settings, beside the live
    // recognition runtime.
    summaries::SummaryHardwareEstimate estimate_summary_model(const std::string& model_name) const;
    // The warning of a blocked estimate, after `head`.
    static std::string blocked_estimate_text(std::string_view head, const summaries::SummaryHardwareEstimate& estimate);
    // The memory check and the user's confirmation before a model is fetched ahead of use.
    bool confirm_summary_model_load(const std::string& model_name);
    void begin_summary_model_pull(const std::string& model_name, bool force_ollama_cli = false);
    void request_stop_summary_model_download();

    void on_summary_progress(const SummaryProgressPayload& payload);
    // Ends a summary job or download in the interface.
    void finish_summary_ui(bool done = false);

    // Sets the pool aside without waiting for it and cancels its queued work; a fresh pool and a
    // fresh engine over a new backend take their places. `log_text` is logged when the old pool's
    // shutdown fails.
    void replace_pool_and_engine(std::string_view log_text);
    // Stops the backends of the close: the download's performer, then the engine's when it is
    // another object.
    void close_backends_for_close();

    // Where the local Ollama service listens (its default endpoint unless a test moves it).
    void set_ollama_base_url(std::string base_url) { ollama_base_url_ = std::move(base_url); }
    const std::string& ollama_base_url() const { return ollama_base_url_; }
    // What pool work holds of the window.
    const std::shared_ptr<GuardedWindow>& guarded_window() const { return guarded_; }
    // Stopped pools whose work has not ended yet.
    std::size_t stopped_pool_count() const { return stopped_pools_.size(); }

    // A download's outcome, on the window's thread: dropped unless it is the running download's.
    void on_summary_model_future_done(const std::string& job_id, std::optional<std::string> label,
                                      std::optional<std::string> error);

private:
    void on_summary_model_ready(const std::string& label);
    void on_summary_model_failed(const std::string& message);
    void reap_stopped_pools();
    void refresh_settings_summary() {}  // the settings line comes with the settings dialog

    WindowContext& context_;
    SummaryState& state_;
    const OperationState& operation_;
    const WindowWidgets& widgets_;
    WindowReload& reload_;
    credentials::CredentialStore* credential_store_;
    std::function<std::string()> live_runtime_label_;
    std::string ollama_base_url_{summaries::OLLAMA_BASE_URL};
    std::shared_ptr<GuardedWindow> guarded_;
    std::vector<std::unique_ptr<TaskPool>> stopped_pools_;
};

}  // namespace tindrel::ui
