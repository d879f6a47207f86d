// A summary model downloaded ahead of use, its Stop, the progress of summary operations and the
// end of either in the interface. The download's done callback runs on the pool thread and only
// hands its outcome to the window's thread, where a stale outcome (a stopped or replaced
// download) is dropped by its job id.
#include <exception>

#include <QProgressBar>

#include "core/logging.h"
#include "core/monotonic_clock.h"
#include "core/random_id.h"
#include "settings/summary_catalog.h"
#include "summaries/ollama_service.h"
#include "ui/internal/qt_text.h"
#include "ui/summary/summary_engine.h"
#include "ui/window_constants.h"

namespace tindrel::ui {

using internal::qt_text;

namespace {

constexpr std::string_view PROGRESS_PREFIX = "Саммери: ";
constexpr std::string_view PROGRESS_DONE = "Саммери: готово";
constexpr std::string_view PROGRESS_IDLE = "Саммери: idle";

}  // namespace

// The model is fetched in one of two ways: by the Ollama command line on a service made for this
// pull, or by the current engine through ensure_model. Either way the task reports once, through
// on_summary_model_future_done. A busy window makes the call return without a message.
void SummaryEngine::begin_summary_model_pull(const std::string& model_name, bool force_ollama_cli) {
    if (operation_.is_busy()) return;
    reap_stopped_pools();
    const settings::SummaryModelSpec& spec = settings::summary_model_by_name(model_name);
    const std::string job_id = core::random_uuid_hex();
    // Stored before the task is submitted, as the done handler accepts only an outcome whose id
    // matches this field.
    state_.summary_model_job_id = job_id;
    state_.summary_model_loading = true;
    state_.summary_started_at = core::monotonic_seconds();
    // A range of 0 to 0 makes a QProgressBar show a busy indicator; it stays so until a report
    // brings a percentage or a total.
    widgets_.summary_progress->setRange(0, 0);
    widgets_.summary_progress->setFormat(context_.t("AI-модель: ") + qt_text(spec.label));
    context_.status_line.set_status(std::string("Скачивание AI-модели") + (force_ollama_cli ? " через Ollama" : "") +
                                    ": " + spec.label);
    reload_.refresh_transport_state();

    const std::shared_ptr<summaries::DialogSummaryService> engine = state_.summary_service;
    std::shared_ptr<summaries::OllamaService> cli;
    if (force_ollama_cli) {
        cli = std::make_shared<summaries::OllamaService>(ollama_base_url_);
        // Records who performs the download, so that Stop and window closing reach the right
        // backend. In the other branch it is the engine's own backend.
        state_.summary_model_job_service = cli;
    } else {
        state_.summary_model_job_service = engine->backend;
        engine->begin_job();
    }
    const std::shared_ptr<GuardedWindow> guarded = guarded_;
    // Name and label are copied out of the catalogue entry, so the task does not depend on the
    // reference.
    const std::string name = spec.name;
    const std::string label = spec.label;
    // The task holds the engine and the backend to its end, also when a Stop abandons it.
    auto work = [guarded, engine, cli, name, label, job_id] {
        const summaries::SummaryProgressCallback progress = [guarded](const summaries::SummaryProgress& report) {
            guarded->emit_with([&](AppSignals& signals) {
                Q_EMIT signals.summary_progress(SummaryProgressPayload(report));
            });
        };
        std::optional<std::string> error;
        try {
            if (cli) {
                cli->pull_model_cli(summaries::summary_model_ollama_tag(name), progress);
            } else {
                engine->ensure_model(name, progress);
            }
        } catch (const std::exception& failure) {
            error = failure.what();
        } catch (...) {
            // Exceptions of other types are turned into an error text too, so the outcome below is
            // posted and the window does not wait for a download that has ended.
            error = "unknown error";
        }
        std::optional<std::string> result;
        // Exactly one of result and error is set from here on: the label on success, the message
        // on failure.
        if (!error) result = label;
        guarded->post([job_id, result, error](QObject& receiver) {
            // The cast is unchecked, so the guarded window used here must have a SummaryEngine as
            // its receiver.
            static_cast<SummaryEngine&>(receiver).on_summary_model_future_done(job_id, result, error);
        });
    };
    try {
        state_.summary_model_future = state_.summary_executor->submit(std::move(work));
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, std::string("summary model pull failed: ") + error.what());
        // Called directly because no task exists to post an outcome; it clears the loading state
        // set above.
        on_summary_model_failed(error.what());
    }
}

void SummaryEngine::on_summary_model_future_done(const std::string& job_id, std::optional<std::string> label,
                                                 std::optional<std::string> error) {
    // After a Stop both the flag and the id are cleared, and a newer download has another id, so a
    // late outcome fails one of these tests.
    if (!state_.summary_model_loading || state_.summary_model_job_id != job_id) return;
    if (error) {
        core::log_quietly(spdlog::level::err, "summary model pull failed: " + *error);
        Q_EMIT context_.app_signals.summary_model_failed(*error);
        return;
    }
    Q_EMIT context_.app_signals.summary_model_ready(label.value_or(std::string()));
}

void SummaryEngine::on_summary_model_ready(const std::string& label) {
    finish_summary_ui(true);
    context_.status_line.set_status("AI-модель готова: " + label);
}

void SummaryEngine::on_summary_model_failed(const std::string& message) {
    finish_summary_ui();
    context_.status_line.set_status("Ошибка загрузки AI-модели");
    context_.popups.show_warning("Не удалось загрузить AI-модель:\n" + message);
}

void SummaryEngine::request_stop_summary_model_download() {
    if (!state_.summary_model_loading) return;
    try {
        // Both pointers are held locally while closing. For an ordinary download they name the
        // same backend, which is then closed once; for a forced command-line pull they differ and
        // both are closed.
        const std::shared_ptr<summaries::SummaryBackend> performer = state_.summary_model_job_service;
        const std::shared_ptr<summaries::SummaryBackend> engine_backend =
            state_.summary_service ? state_.summary_service->backend : nullptr;
        if (performer) {
            // Cancelling is optional for a backend, so it is asked first, and the cancel comes
            // before the close.
            if (performer->offers(summaries::SummaryBackendOperation::cancel_download)) performer->cancel_download();
            performer->close();
        }
        // A forced command-line pull runs on a service of its own.
        if (engine_backend && engine_backend != performer) engine_backend->close();
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, std::string("failed to cancel summary model download: ") + error.what());
    }
    if (state_.summary_model_future) state_.summary_model_future->cancel();
    // Outside the try block, so the pool is replaced even if cancelling or closing threw.
    replace_pool_and_engine("failed to shutdown summary download executor");
    finish_summary_ui();
    context_.status_line.set_status("Загрузка AI-модели остановлена; прогресс сохранён");
}

// Used by both Stop paths. The old pool is shut down and set aside, then a new pool and a new
// engine with a new backend are put in its place; tasks still running keep the old engine through
// their own shared pointer.
void SummaryEngine::replace_pool_and_engine(std::string_view log_text) {
    if (state_.summary_executor) {
        try {
            state_.summary_executor->shutdown(true);
        } catch (const std::exception& error) {
            core::log_quietly(spdlog::level::err, std::string(log_text) + ": " + error.what());
        }
        // Parked even when shutdown threw. Moving the pointer into the list keeps the pool alive
        // instead of destroying it here, where its task may still be running.
        stopped_pools_.push_back(std::move(state_.summary_executor));
    }
    state_.summary_executor =
        std::make_unique<TaskPool>(std::string(SUMMARY_POOL_THREAD_PREFIX), SUMMARY_POOL_THREADS);
    state_.summary_service = std::make_shared<summaries::DialogSummaryService>(new_summary_backend());
    reap_stopped_pools();
}

// There is no timer behind this: parked pools are looked at when a download begins, a pool is
// replaced or an operation finishes. One still at work is kept until a later call finds it idle.
void SummaryEngine::reap_stopped_pools() {
    std::erase_if(stopped_pools_, [](const std::unique_ptr<TaskPool>& pool) { return pool->idle(); });
}

void SummaryEngine::on_summary_progress(const SummaryProgressPayload& payload) {
    if (context_.closing) return;
    const summaries::SummaryProgress* progress = nullptr;
    if (const auto* job = std::get_if<SummaryJobProgress>(&payload)) {
        // A finished or stopped job has no id in the state, so its late reports end here.
        if (state_.summary_job_id != job->first) return;
        progress = &job->second;
    } else if (const auto* bare = std::get_if<summaries::SummaryProgress>(&payload)) {
        progress = bare;
    } else {
        return;
    }
    // Covers the bare reports of a download, which carry no id: they are shown only while an
    // operation is running.
    if (!state_.summary_running && !state_.summary_model_loading) return;
    QProgressBar* bar = widgets_.summary_progress;
    const std::string stage = std::string(PROGRESS_PREFIX) + progress->stage;
    // Either a percentage or a total is enough for a measured bar. At 40 percent the text is the
    // prefixed stage followed by \" · 40%\".
    const bool has_percent = progress->percent.has_value() || progress->total_units.has_value();
    if (has_percent) {
        const int percent = progress->progress_percent();
        bar->setRange(0, 100);
        bar->setValue(percent);
        bar->setFormat(context_.t(stage) + QStringLiteral(" · ") + QString::number(percent) + QStringLiteral("%"));
    } else {
        // A summary job without a percentage keeps the measured range and so the last value shown,
        // while a download goes back to the busy indicator.
        if (state_.summary_running) {
            bar->setRange(0, 100);
        } else {
            bar->setRange(0, 0);
        }
        bar->setFormat(context_.t(stage));
    }
    context_.status_line.set_status(stage + (progress->detail ? " · " + *progress->detail : std::string()));
}

// Ends a summary job and a download alike, so the fields of both are cleared. Resetting the ids is
// what makes later outcomes stale; callers that still need an id, future or service must use it
// before this call. The flag only chooses between a full bar marked as done and an empty idle one.
void SummaryEngine::finish_summary_ui(bool done) {
    state_.summary_running = false;
    state_.summary_model_loading = false;
    state_.summary_started_at.reset();
    state_.summary_created_at.reset();
    state_.summary_source_count = 0;
    state_.summary_job_id.reset();
    state_.summary_future.reset();
    state_.summary_model_future.reset();
    state_.summary_model_job_id.reset();
    state_.summary_model_job_service.reset();
    QProgressBar* bar = widgets_.summary_progress;
    bar->setRange(0, 100);
    bar->setValue(done ? 100 : 0);
    bar->setFormat(context_.t(done ? PROGRESS_DONE : PROGRESS_IDLE));
    reap_stopped_pools();
    // Comes last, so the refresh sees the cleared flags.
    reload_.refresh_transport_state();
}

// Closes the backends without replacing the pool or touching the job state. The comparison avoids
// closing one backend twice; with no download under way the performer is null and only the
// engine's backend is closed.
void SummaryEngine::close_backends_for_close() {
    const std::shared_ptr<summaries::SummaryBackend> performer = state_.summary_model_job_service;
    if (performer) performer->close();
    if (state_.summary_service && state_.summary_service->backend != performer) {
        state_.summary_service->backend->close();
    }
}

}  // namespace tindrel::ui
