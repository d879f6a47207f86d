#pragma once

// The summary jobs of the summary tab: "Подготовить саммери" checks the request, chooses the
// model, runs one job for the open dialog on the summary pool, shows its progress, stores the
// finished summary as a new version, reports a failure with the right fallback, and stops a
// running job. At most one job exists; late outcomes of stopped or earlier jobs are dropped by
// their job id.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "settings/summary_catalog.h"
#include "summaries/summary_records.h"
#include "ui/cloud/cloud_account.h"
#include "ui/context/dialog_selection.h"
#include "ui/context/edit_guard.h"
#include "ui/context/operation_state.h"
#include "ui/context/summary_stops.h"
#include "ui/context/window_context.h"
#include "ui/context/window_reload.h"
#include "ui/summary/summary_engine.h"
#include "ui/summary/summary_panel.h"
#include "ui/window_records.h"
#include "ui/window_state.h"
#include "ui/window_widgets.h"

namespace tindrel::ui {

// Stopped job ids kept: past the most, cut down to the newest kept.
inline constexpr std::size_t STOPPED_SUMMARY_JOBS_MOST = 50;
inline constexpr std::size_t STOPPED_SUMMARY_JOBS_KEPT = 25;
// Adds a stopped job's id after the others; past the most, only the newest kept stay.
void remember_stopped_summary_job(std::vector<std::string>& ids, std::string job_id);

// The summary tab's index among the window's tabs.
inline constexpr int SUMMARY_TAB_INDEX = 3;

struct SummaryJobPeers {
    EditGuard& edit_guard;
    const DialogSelection& dialogs;
    SummaryEngine& engine;
    SummaryPanel& versions;
    // The edit-aware switch to a tab.
    std::function<void(int)> switch_tab;
};

class SummaryJobs : public QObject, public SummaryStops {
    Q_OBJECT

public:
    SummaryJobs(WindowContext& context, SummaryState& state, const OperationState& operation,
                const WindowWidgets& widgets, WindowReload& reload, SummaryJobPeers peers,
                QObject* parent = nullptr);

    void prepare_dialog_summary();
    // The catalogue entry (or the API's pseudo-entry) for the job; none when it must not start.
    std::optional<settings::SummaryModelSpec> summary_model_for_prepare();
    summaries::GenerationOptions summary_generation_options() const;
    // The cloud account decides whether a job runs in the cloud; `cloud` holds the processing
    // service and the cloud pool. Without them every job is local.
    void set_cloud(CloudAccount* account, CloudState* cloud) {
        cloud_account_ = account;
        cloud_ = cloud;
    }
    bool cloud_processing_active() const {
        return cloud_account_ != nullptr && cloud_account_->cloud_processing_active();
    }

    void on_summary_ready(const std::string& job_id, std::int64_t dialog_id, const std::string& model_name,
                          const std::string& model_label, const std::string& summary_text,
                          std::int64_t source_count, double created_at, double completed_at);
    void on_summary_failed(const std::string& job_id, const std::string& message);
    void on_cloud_summary_failed(const std::string& job_id, const CloudFailure& error);

    // SummaryStops.
    void request_stop_summary() override;
    void request_stop_summary_model_download() override { peers_.engine.request_stop_summary_model_download(); }

private:
    // The memory check and the download question before a local job; false when it must not start.
    bool local_job_may_start(const settings::SummaryModelSpec& model);
    void start_job(std::int64_t dialog_id, std::vector<core::Utterance> utterances,
                   const settings::SummaryModelSpec& model);
    // The job's start fields; its id.
    std::string begin_job_state(std::int64_t source_count);
    // The cloud branch: the whole dialog summarised by the cloud service on the cloud pool.
    void prepare_cloud_summary(std::int64_t dialog_id, std::vector<core::Utterance> utterances);
    // The outcome of a job that is neither stopped nor superseded.
    bool is_current(const std::string& job_id) const;
    // Ends a failed job in the interface.
    void end_failed_job();

    WindowContext& context_;
    SummaryState& state_;
    const OperationState& operation_;
    const WindowWidgets& widgets_;
    WindowReload& reload_;
    SummaryJobPeers peers_;
    CloudAccount* cloud_account_ = nullptr;
    CloudState* cloud_ = nullptr;
};

}  // namespace tindrel::ui
