// A summary job's end: its text stored as a new version, a failure reported with its fallback,
// or the user's Stop, which abandons the job's pool and backend without waiting for them.
#include <algorithm>
#include <exception>

#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QTimer>

#include "core/logging.h"
#include "summaries/summary_constants.h"
#include "ui/summary/summary_jobs.h"

namespace tindrel::ui {

namespace {

// Searched for as a substring of the failure message, so this is a matching key as well as
// wording: if the text raised for an unreachable Ollama changes, the switch to the built-in
// backend no longer happens.
constexpr std::string_view OLLAMA_SILENT = "Ollama не отвечает";
constexpr std::string_view SWITCHED_TO_BUILTIN =
    "Ollama не отвечает. Приложение переключилось на встроенный GGUF backend.\nПовторите подготовку саммери.";
constexpr std::string_view FAILED = "Не удалось подготовить саммери:\n";

}  // namespace

// The cut drops from the front, where the oldest ids are. The 51st id makes the size 51, above 50,
// so the first 26 are erased and 25 remain; the list then grows back to 50 before the next cut.
void remember_stopped_summary_job(std::vector<std::string>& ids, std::string job_id) {
    ids.push_back(std::move(job_id));
    if (ids.size() > STOPPED_SUMMARY_JOBS_MOST) {
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(STOPPED_SUMMARY_JOBS_KEPT));
    }
}

// The stopped list is consulted first and outweighs a matching id. The second test compares with
// an optional, so once finish_summary_ui has reset it no id matches, and a repeated outcome of the
// same job is dropped too.
bool SummaryJobs::is_current(const std::string& job_id) const {
    const std::vector<std::string>& stopped = state_.stopped_summary_job_ids;
    if (std::find(stopped.begin(), stopped.end(), job_id) != stopped.end()) return false;
    return state_.summary_job_id == job_id;
}

void SummaryJobs::on_summary_ready(const std::string& job_id, std::int64_t dialog_id, const std::string& model_name,
                                   const std::string& model_label, const std::string& summary_text,
                                   std::int64_t source_count, double created_at, double completed_at) {
    if (context_.closing || !is_current(job_id)) return;
    core::DialogSummaryResult stored;
    try {
        // Storing comes before any success is shown: if the insert throws, the bar goes back to
        // idle and no version is loaded.
        stored = context_.repository.insert_dialog_summary(dialog_id, model_name, model_label,
                                                           summaries::SUMMARY_PROMPT_VERSION, summary_text,
                                                           source_count, created_at, completed_at);
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err,
                          "failed to save dialog summary dialog_id=" + std::to_string(dialog_id) + ": " + error.what());
        peers_.engine.finish_summary_ui();
        context_.popups.show_warning(std::string("Не удалось сохранить саммери:\n") + error.what());
        return;
    }
    peers_.engine.finish_summary_ui(true);
    context_.status_line.set_status("Саммери готово");
    // The shown allowance follows the job.
    if (cloud_account_ != nullptr && cloud_account_->cloud_is_authenticated()) cloud_account_->load_cloud_profile(true);
    // A job of a dialog the user has left is stored without changing what the window shows.
    if (peers_.dialogs.active_dialog_id() != dialog_id) return;
    peers_.versions.load_summary_versions(dialog_id, stored.id);
    peers_.switch_tab(SUMMARY_TAB_INDEX);
}

// Call this only after is_current has passed, because finish_summary_ui clears the id that check
// compares. Showing the selected version again replaces the placeholder that start_job put into
// the text field.
void SummaryJobs::end_failed_job() {
    peers_.engine.finish_summary_ui();
    peers_.versions.show_selected_summary_version();
    context_.status_line.set_status("Ошибка саммери");
}

// Reached through the signal from a running task, and called directly by start_job when the pool
// refuses the task.
void SummaryJobs::on_summary_failed(const std::string& job_id, const std::string& message) {
    if (context_.closing || !is_current(job_id)) return;
    end_failed_job();
    if (context_.settings.summary.backend == summaries::SUMMARY_BACKEND_OLLAMA &&
        message.find(OLLAMA_SILENT) != std::string::npos) {
        // Only the backend differs in this copy; the other summary settings carry over. By now
        // end_failed_job has cleared the job state, so the settings are applied with no job marked
        // as running.
        settings::SummarySettings builtin = context_.settings.summary;
        builtin.backend = std::string(summaries::SUMMARY_BACKEND_BUILTIN_GGUF);
        peers_.engine.apply_summary_settings(builtin);
        context_.popups.show_warning(SWITCHED_TO_BUILTIN);
        return;
    }
    context_.popups.show_warning(std::string(FAILED) + message);
}

void SummaryJobs::on_cloud_summary_failed(const std::string& job_id, const CloudFailure& error) {
    if (context_.closing || !is_current(job_id)) return;
    end_failed_job();
    // Without an account there is nobody to offer local processing, so the failure is reported
    // like a local one.
    if (cloud_account_ == nullptr) {
        context_.popups.show_warning(std::string(FAILED) + error.message);
        return;
    }
    // Accepted, the location is local now and the start runs again, once this slot has returned.
    if (cloud_account_->offer_local_processing(error, "подготовку саммери")) {
        // With `this` as the timer's context, Qt drops the call if this object is destroyed first.
        QTimer::singleShot(0, this, [this] { prepare_dialog_summary(); });
    }
}

// The order matters: the id is put on the stopped list before anything is interrupted, so a
// failure caused by closing the backend is already stale when it arrives. It also has to be read
// before finish_summary_ui resets it.
void SummaryJobs::request_stop_summary() {
    if (!state_.summary_running) return;
    if (state_.summary_job_id) remember_stopped_summary_job(state_.stopped_summary_job_ids, *state_.summary_job_id);
    if (state_.summary_future) state_.summary_future->cancel();
    context_.status_line.set_status("Останавливаю саммери...");
    // An exception from closing the backend is only logged, so the pool is still replaced and the
    // interface still leaves its running state.
    try {
        // Interrupts a generation or download in progress; the job then fails, unseen.
        if (state_.summary_service) state_.summary_service->backend->close();
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, std::string("failed to stop summary backend: ") + error.what());
    }
    // A new pool and engine take over here, so a later job does not queue behind the abandoned
    // task, which keeps its own hold on the old engine.
    peers_.engine.replace_pool_and_engine("failed to shutdown summary executor");
    peers_.engine.finish_summary_ui();
    {
        // Keeps the programmatic text from emitting the editor's change signals; the blocker
        // restores them at the end of this scope.
        const QSignalBlocker blocker(widgets_.summary_text);
        widgets_.summary_text->setPlainText(context_.t("Саммери остановлено."));
    }
    context_.status_line.set_status("Саммери остановлено");
}

}  // namespace tindrel::ui
