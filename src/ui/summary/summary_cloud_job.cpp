// A summary job in the cloud: with cloud processing active the whole dialog is summarised by the
// cloud service on the cloud pool. Its outcome comes back through the same hub signals as a local
// job's; a failure carries the classified cloud error.
#include <exception>

#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSignalBlocker>

#include "cloud/cloud_processing_service.h"
#include "core/logging.h"
#include "core/wall_clock.h"
#include "summaries/summary_constants.h"
#include "ui/cloud/cloud_failure_value.h"
#include "ui/cloud/dialog_title.h"
#include "ui/summary/summary_jobs.h"
#include "ui/task_pool.h"

namespace tindrel::ui {

namespace {

constexpr std::string_view CLOUD_STAGE = "Саммери: облачная обработка";

}  // namespace

void SummaryJobs::prepare_cloud_summary(std::int64_t dialog_id, std::vector<core::Utterance> utterances) {
    const std::shared_ptr<cloud::CloudProcessingService> service =
        cloud_ != nullptr ? cloud_->cloud_processing : nullptr;
    if (service == nullptr) {
        context_.popups.show_warning("Облачная обработка недоступна.");
        return;
    }
    const auto source_count = static_cast<std::int64_t>(utterances.size());
    const std::string job_id = begin_job_state(source_count);
    const double created_at = *state_.summary_created_at;
    QProgressBar* bar = widgets_.summary_progress;
    bar->setRange(0, 0);
    bar->setFormat(context_.t(CLOUD_STAGE));
    {
        const QSignalBlocker blocker(widgets_.summary_text);
        widgets_.summary_text->setPlainText(context_.t("Готовлю саммери в облаке…"));
    }
    context_.status_line.set_status(std::string(CLOUD_STAGE));
    reload_.refresh_transport_state();

    const std::string title = dialog_title_for_id(context_.repository, dialog_id);
    const std::shared_ptr<GuardedWindow> guarded = peers_.engine.guarded_window();
    // The task reads no window field; its outcome reaches the window only through the guarded hub.
    auto work = [guarded, service, utterances = std::move(utterances), title, job_id, dialog_id, created_at] {
        cloud::CloudSummary summary;
        try {
            summary = service->summarize(dialog_id, title, utterances, std::nullopt, std::nullopt,
                                         std::string(summaries::SUMMARY_PROMPT_VERSION));
        } catch (...) {
            const CloudFailure error = cloud_failure_of(std::current_exception());
            guarded->emit_with([&](AppSignals& signals) { Q_EMIT signals.summary_failed(job_id, error, true); });
            return;
        }
        const double completed_at = summary.completed_at.value_or(core::wall_clock_seconds());
        guarded->emit_with([&](AppSignals& signals) {
            Q_EMIT signals.summary_ready(job_id, dialog_id, summary.model, summary.model_label, summary.text,
                                         summary.source_utterance_count, created_at, completed_at);
        });
    };
    try {
        state_.summary_future = cloud_->cloud_executor->submit(std::move(work));
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, std::string("failed to submit the cloud summary job: ") + error.what());
        on_summary_failed(job_id, error.what());
    }
}

}  // namespace tindrel::ui
