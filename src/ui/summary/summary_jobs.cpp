/*
 * Turns a button press into one task on the summary pool. The checks and questions run in sequence
 * before any job state is written, so an attempt that ends early leaves no running job behind. The
 * task gets copies of its inputs and a shared hold on the engine, and sends back progress, text or
 * an error as signals tagged with the job id. The constructor connects the outcome signals to the
 * slots of this class, which compare that id with the one in the shared summary state. The engine
 * peer names the backend in force and resets that state when a job ends.
 */
#include "ui/summary/summary_jobs.h"

#include <exception>

#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>

#include "core/logging.h"
#include "core/monotonic_clock.h"
#include "core/random_id.h"
#include "core/wall_clock.h"
#include "summaries/context_budget.h"
#include "summaries/ollama_service.h"
#include "ui/internal/qt_text.h"

namespace tindrel::ui {

using internal::qt_text;

namespace {

constexpr std::string_view BUSY = "Остановите текущую операцию перед подготовкой саммери.";
constexpr std::string_view NO_DIALOG = "Выберите диалог для саммери.";
constexpr std::string_view NO_UTTERANCES = "В выбранном диалоге пока нет фраз.";
constexpr std::string_view RUN_BLOCKED_HEAD = "Локальную AI-модель нельзя безопасно запустить.\n\n";
constexpr std::string_view HEAVY_HEAD = "Выбранная AI-модель может быть тяжёлой для текущего железа.\n\n";
constexpr std::string_view HEAVY_TAIL = "\n\nЗапустить подготовку саммери?";
constexpr std::string_view HUB_QUESTION_HEAD =
    "Для встроенного GGUF backend модель нужно скачать через Hugging Face.\n\n"
    "Загрузка использует быстрый Xet и при зависании продолжится через возобновляемый HTTP Range. "
    "Остановка сохранит уже скачанные блоки.\n\n";
constexpr std::string_view HUB_HINT = "При желании модель можно скачать самостоятельно и выбрать в поле `Локальный GGUF`.";
constexpr std::string_view HUB_HINT_OLLAMA =
    "Также можно скачать модель самостоятельно и выбрать её в поле `Локальный GGUF`, либо нажать `Скачать через "
    "Ollama` в настройках.";
constexpr std::string_view HUB_QUESTION_TAIL = "\n\nПродолжить загрузку через Hugging Face?";
constexpr std::string_view LOCAL_FILE_HINT = "Будет использован выбранный локальный GGUF:\n";
constexpr std::string_view DOWNLOAD_HINT =
    "Для подготовки саммери нужно скачать эту модель через выбранный backend, если её ещё нет локально.";

}  // namespace

// The context, state, operation, widgets and reload are kept as references, so they must outlive
// this object; only the peers record is moved in, and its members are mostly references as well.
SummaryJobs::SummaryJobs(WindowContext& context, SummaryState& state, const OperationState& operation,
                         const WindowWidgets& widgets, WindowReload& reload, SummaryJobPeers peers,
                         QObject* parent)
    : QObject(parent),
      context_(context),
      state_(state),
      operation_(operation),
      widgets_(widgets),
      reload_(reload),
      peers_(std::move(peers)) {
    connect(widgets_.prepare_summary_button, &QPushButton::clicked, this, [this] { prepare_dialog_summary(); });
    connect(&context_.app_signals, &AppSignals::summary_ready, this,
            [this](const std::string& job_id, std::int64_t dialog_id, const std::string& model_name,
                   const std::string& model_label, const std::string& summary_text, std::int64_t source_count,
                   double created_at, double completed_at) {
                on_summary_ready(job_id, dialog_id, model_name, model_label, summary_text, source_count, created_at,
                                 completed_at);
            });
    // The signal is overloaded, so qOverload has to name the signature. The payload type picks the
    // path: a plain message goes to the local failure slot, a CloudFailure to the cloud one.
    connect(&context_.app_signals, qOverload<const std::string&, const std::string&>(&AppSignals::summary_failed),
            this, [this](const std::string& job_id, const std::string& message) { on_summary_failed(job_id, message); });
    connect(&context_.app_signals,
            qOverload<const std::string&, const CloudFailure&, bool>(&AppSignals::summary_failed), this,
            [this](const std::string& job_id, const CloudFailure& error, bool /*cloud*/) {
                on_cloud_summary_failed(job_id, error);
            });
}

// Each check may end the attempt, and the order is deliberate in effect: a pending edit is
// resolved before the utterances are read, and the empty dialog is ruled out before the user is
// asked about models or downloads.
void SummaryJobs::prepare_dialog_summary() {
    if (!peers_.edit_guard.resolve_pending_edit()) return;
    if (operation_.is_busy()) {
        context_.popups.show_info(BUSY);
        return;
    }
    const std::optional<std::int64_t> dialog_id = peers_.dialogs.active_dialog_id();
    if (!dialog_id) {
        context_.popups.show_info(NO_DIALOG);
        return;
    }
    std::vector<core::Utterance> utterances;
    // The vector is filled inside the action, so it is looked at only when the action reports
    // success.
    if (!context_.run_store_action("failed to read the dialog for its summary",
                                   [&] { utterances = context_.repository.list_utterances(*dialog_id); })) {
        return;
    }
    if (utterances.empty()) {
        context_.popups.show_info(NO_UTTERANCES);
        return;
    }
    // The cloud branch leaves before a model is chosen, so neither the API key check nor the local
    // hardware and download questions apply to it.
    if (cloud_processing_active()) {
        prepare_cloud_summary(*dialog_id, std::move(utterances));
        return;
    }
    // No model means that the API key is missing or that the user declined the recommended model;
    // both were handled in the dialogs, so nothing more is shown.
    const std::optional<settings::SummaryModelSpec> model = summary_model_for_prepare();
    if (!model) return;
    // The effective backend is asked, not the configured one. With the API backend the memory and
    // download checks are skipped by short-circuit.
    if (peers_.engine.effective_summary_backend() != summaries::SUMMARY_BACKEND_API && !local_job_may_start(*model)) {
        return;
    }
    start_job(*dialog_id, std::move(utterances), *model);
}

// Three gates in order: a blocked estimate refuses without a question, a warning needs consent,
// and a missing download needs consent. A heavy model that is not downloaded yet therefore asks
// twice, and declining either question stops the start.
bool SummaryJobs::local_job_may_start(const settings::SummaryModelSpec& model) {
    const summaries::SummaryHardwareEstimate estimate = peers_.engine.estimate_summary_model(model.name);
    if (estimate.blocked) {
        context_.popups.show_warning(SummaryEngine::blocked_estimate_text(RUN_BLOCKED_HEAD, estimate));
        return false;
    }
    if (estimate.warning &&
        !context_.popups.confirm(std::string(HEAVY_HEAD) + *estimate.warning + std::string(HEAVY_TAIL))) {
        return false;
    }
    if (peers_.engine.summary_hf_download_needed(model.name)) {
        // Availability of the Ollama service only selects the hint in the question; it does not
        // affect whether the job may start.
        const bool ollama = summaries::ollama_service_available(peers_.engine.ollama_base_url());
        return context_.popups.confirm(std::string(HUB_QUESTION_HEAD) +
                                       std::string(ollama ? HUB_HINT_OLLAMA : HUB_HINT) +
                                       std::string(HUB_QUESTION_TAIL));
    }
    return true;
}

// Works on a copy of the settings. The API profile is decided first, then a model the user has
// already selected, and only when there is none does the hardware recommendation lead to a
// question. The copy is stored only after that question is accepted.
std::optional<settings::SummaryModelSpec> SummaryJobs::summary_model_for_prepare() {
    settings::SummarySettings summary = context_.settings.summary;
    const std::string backend = peers_.engine.effective_summary_backend();
    if (backend == summaries::SUMMARY_BACKEND_API) {
        const settings::SummaryApiProfile profile = summary.active_api_profile();
        if (profile.api_key.empty()) {
            context_.popups.show_warning("Укажите API key для " +
                                         settings::summary_api_provider_by_id(profile.provider).label +
                                         " в настройках.");
            return std::nullopt;
        }
        return summaries::summary_api_model_spec(profile);
    }
    if (summaries::summary_model_is_selected(summary.model_name)) {
        return settings::summary_model_by_name(summary.model_name);
    }
    const summaries::SummaryModelRecommendation recommendation =
        summaries::recommend_summary_model(summary.device_mode, summary.device_index);
    // A path that is set but empty counts as no local file, so the question then mentions the
    // download instead.
    const bool local_file = summary.local_gguf_path && !summary.local_gguf_path->empty();
    const std::string source_hint =
        local_file ? std::string(LOCAL_FILE_HINT) + *summary.local_gguf_path : std::string(DOWNLOAD_HINT);
    const std::string question =
        "Модель для саммери не выбрана.\n\nПо текущему железу приложение рекомендует: " +
        recommendation.spec.label + " (" + recommendation.spec.parameters + ").\nЖелезо: " +
        recommendation.hardware_label + ".\nBackend: " + peers_.engine.summary_backend_label(backend) +
        ".\nПричина: " + recommendation.reason + ".\n\n" + source_hint + "\n\nНачать подготовку саммери?";
    // Declining leaves the settings untouched, so the next attempt asks again.
    if (!context_.popups.confirm(question)) return std::nullopt;
    // The next job does not ask again; the engine stays, as the model is chosen per job.
    summary.model_name = recommendation.spec.name;
    peers_.engine.store_summary_settings(summary);
    return recommendation.spec;
}

// Both token limits come from the policy derived from the configured context size, not from the
// raw setting. The output limit is that of the policy's extract step.
summaries::GenerationOptions SummaryJobs::summary_generation_options() const {
    const settings::SummarySettings& summary = context_.settings.summary;
    const summaries::SummaryContextPolicy policy = summaries::summary_context_policy(summary.context_tokens);
    summaries::GenerationOptions options = summaries::GenerationOptions::object();
    options["max_tokens"] = policy.extract.max_output_tokens;
    options["context_tokens"] = policy.context_tokens;
    // Generation ends at either marker, the usual end-of-turn and end-of-text tokens of chat
    // models, so what would follow the model's answer stays out of the summary.
    options["stop"] = {"<|im_end|>", "<|endoftext|>"};
    if (peers_.engine.effective_summary_backend() == summaries::SUMMARY_BACKEND_OLLAMA) {
        // Merged after the common options and only for the Ollama backend, since these depend on
        // the device mode.
        options.update(summaries::ollama_options_for_device(summary.device_mode));
    }
    return options;
}

// Two clocks are read on purpose: the monotonic one does not jump when the system time is changed,
// which suits elapsed time, while the wall clock gives the creation time stored with the summary.
// The id is returned as well as stored, so the task can carry its own copy.
std::string SummaryJobs::begin_job_state(std::int64_t source_count) {
    std::string job_id = core::random_uuid_hex();
    state_.summary_running = true;
    state_.summary_started_at = core::monotonic_seconds();
    state_.summary_created_at = core::wall_clock_seconds();
    state_.summary_source_count = source_count;
    state_.summary_job_id = job_id;
    return job_id;
}

// The state is written first, then the widgets are refreshed from it, and the task is submitted
// last. A failed submission thus finds a complete job state to undo.
void SummaryJobs::start_job(std::int64_t dialog_id, std::vector<core::Utterance> utterances,
                            const settings::SummaryModelSpec& model) {
    // Counted here because the vector is moved into the task further down and must not be read
    // afterwards.
    const auto source_count = static_cast<std::int64_t>(utterances.size());
    const std::string job_id = begin_job_state(source_count);
    // begin_job_state has just filled this optional. The value is copied for the task because
    // finish_summary_ui resets the field, possibly while the task is still working.
    const double created_at = *state_.summary_created_at;
    QProgressBar* bar = widgets_.summary_progress;
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setFormat(context_.t("Саммери: подготовка"));
    {
        const QSignalBlocker blocker(widgets_.summary_text);
        widgets_.summary_text->setPlainText(context_.t("Готовлю саммери..."));
    }
    context_.status_line.set_status("Саммери: " + model.label);
    reload_.refresh_transport_state();

    const summaries::GenerationOptions options = summary_generation_options();
    // A Stop puts a new engine into the state; this copy of the pointer keeps the task on the
    // engine it started with.
    const std::shared_ptr<summaries::DialogSummaryService> engine = state_.summary_service;
    engine->begin_job();
    const std::shared_ptr<GuardedWindow> guarded = peers_.engine.guarded_window();
    // The task reads no window field and holds the engine to its end; its outcome reaches the
    // window only through the guarded hub.
    auto work = [guarded, engine, utterances = std::move(utterances), options, job_id, dialog_id, created_at,
                 source_count, name = model.name, label = model.label] {
        // Each report is paired with the job id, so on_summary_progress can drop those of a job
        // that is no longer current.
        const summaries::SummaryProgressCallback progress = [guarded, job_id](const summaries::SummaryProgress& report) {
            guarded->emit_with([&](AppSignals& signals) {
                Q_EMIT signals.summary_progress(SummaryProgressPayload(SummaryJobProgress(job_id, report)));
            });
        };
        std::string text;
        try {
            text = engine->prepare_summary(utterances, name, progress, options);
        } catch (const std::exception& error) {
            core::log_quietly(spdlog::level::err, "dialog summary failed dialog_id=" + std::to_string(dialog_id) +
                                                      ": " + error.what());
            const std::string message = error.what();
            guarded->emit_with([&](AppSignals& signals) { Q_EMIT signals.summary_failed(job_id, message); });
            // Leaves the task after a failure, so one run never emits both a failure and a
            // finished summary.
            return;
        }
        // Taken as soon as the text is there, before the outcome travels to the window. As
        // created_at was taken before submission, the span between them includes any wait in the
        // pool's queue.
        const double completed_at = core::wall_clock_seconds();
        guarded->emit_with([&](AppSignals& signals) {
            Q_EMIT signals.summary_ready(job_id, dialog_id, name, label, text, source_count, created_at, completed_at);
        });
    };
    try {
        state_.summary_future = state_.summary_executor->submit(std::move(work));
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, std::string("failed to submit the summary job: ") + error.what());
        // No task will report this failure, so the slot is called directly. The id is still the
        // current one, so the call passes is_current and ends the running state; without it the
        // window would stay busy.
        on_summary_failed(job_id, error.what());
    }
}

}  // namespace tindrel::ui
