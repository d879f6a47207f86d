/*
 * Chooses the language-model backend from the stored summary settings, builds the engine over it,
 * and settles what is asked before a model is loaded: whether memory forbids it, whether it must
 * be downloaded and whether the user agrees. The settings record in the window context is the
 * shared source. new_summary_backend reads that record, so changed settings are stored first and
 * the engine is built afterwards, both at construction and when settings are applied. A probe of
 * the Ollama service can turn an Ollama setting into the built-in backend. The destructor cuts the
 * guarded link before it deals with the stopped pools.
 */
#include "ui/summary/summary_engine.h"

#include <array>
#include <exception>

#include "core/logging.h"
#include "settings/settings_io.h"
#include "settings/summary_catalog.h"
#include "summaries/api_service.h"
#include "summaries/builtin_service.h"
#include "summaries/ollama_service.h"
#include "ui/processing/model_load_texts.h"
#include "ui/window_constants.h"

namespace tindrel::ui {

namespace {

constexpr std::string_view APPLY_WHILE_BUSY = "Настройки можно применять только когда приложение idle.";

// Ends with a blank line, as the tail begins with one, so the warning between them stands as its
// own paragraph.
constexpr std::string_view LOAD_BLOCKED_HEAD = "Локальную AI-модель нельзя безопасно загрузить.\n\n";
constexpr std::string_view BLOCKED_NO_WARNING = "Недостаточно свободной RAM/VRAM.";
constexpr std::string_view BLOCKED_TAIL = "\n\nУменьшите контекст, выберите меньшую модель или освободите память.";
// Ends with a space because one of the two hints below follows in the same paragraph.
constexpr std::string_view HUB_DOWNLOAD_NOTE =
    "\n\nЗагрузка возобновляется после обрыва и автоматически переключается с Xet на HTTP Range при зависании. ";
constexpr std::string_view OWN_FILE_HINT = "Также можно скачать `.gguf` самостоятельно и выбрать его в настройках.";
constexpr std::string_view OWN_FILE_OR_OLLAMA_HINT =
    "Можно скачать `.gguf` самостоятельно и выбрать его в настройках, либо использовать кнопку `Скачать через Ollama`.";

// Ollama must stay last: summary_backend_choices copies every row but the last and adds that one
// back only when Ollama is found.
constexpr std::array<SummaryBackendChoice, 4> BACKEND_CHOICES{{
    {summaries::SUMMARY_BACKEND_BUILTIN_GGUF, "Встроенный GGUF / внешний файл"},
    {summaries::SUMMARY_BACKEND_API, "API"},
    {summaries::SUMMARY_BACKEND_AUTO, "Авто (встроенный GGUF)"},
    {summaries::SUMMARY_BACKEND_OLLAMA, "Ollama"},
}};

bool local_file_set(const settings::SummarySettings& settings) {
    // An empty path counts as no file, the same as a missing one.
    return settings.local_gguf_path && !settings.local_gguf_path->empty();
}

}  // namespace

SummaryEngine::SummaryEngine(WindowContext& context, SummaryState& state, const OperationState& operation,
                             const WindowWidgets& widgets, WindowReload& reload,
                             credentials::CredentialStore* credential_store,
                             std::function<std::string()> live_runtime_label, QObject* parent)
    : QObject(parent),
      context_(context),
      state_(state),
      operation_(operation),
      widgets_(widgets),
      reload_(reload),
      credential_store_(credential_store),
      live_runtime_label_(std::move(live_runtime_label)),
      guarded_(std::make_shared<GuardedWindow>(*this, context.app_signals)) {
    // A pool already in the state is kept; one is made only when there is none.
    if (!state_.summary_executor) {
        state_.summary_executor =
            std::make_unique<TaskPool>(std::string(SUMMARY_POOL_THREAD_PREFIX), SUMMARY_POOL_THREADS);
    }
    // An Ollama setting whose service does not answer becomes the built-in model at start,
    // silently and saved.
    const settings::SummarySettings& stored = context_.settings.summary;
    // Both conditions hold only when the setting resolves to Ollama and the probe gets no answer;
    // other settings are left as they are. The change is made on a copy and stored before the
    // engine below is built, since new_summary_backend reads the stored record.
    if (summaries::resolve_summary_backend(stored.backend) == summaries::SUMMARY_BACKEND_OLLAMA &&
        effective_summary_backend() != summaries::SUMMARY_BACKEND_OLLAMA) {
        settings::SummarySettings builtin = stored;
        builtin.backend = std::string(summaries::SUMMARY_BACKEND_BUILTIN_GGUF);
        store_summary_settings(builtin.normalized());
    }
    state_.summary_service = std::make_shared<summaries::DialogSummaryService>(new_summary_backend());
    // With this object as the context of the connections, the handlers run on its thread even when
    // a pool thread emits the signal, and Qt drops the connections when the engine is destroyed.
    connect(&context_.app_signals, &AppSignals::summary_progress, this,
            [this](const SummaryProgressPayload& payload) { on_summary_progress(payload); });
    connect(&context_.app_signals, &AppSignals::summary_model_ready, this,
            [this](const std::string& label) { on_summary_model_ready(label); });
    connect(&context_.app_signals, &AppSignals::summary_model_failed, this,
            [this](const std::string& message) { on_summary_model_failed(message); });
}

SummaryEngine::~SummaryEngine() {
    // Abandoned work that ends later reaches nothing of the window.
    guarded_->cut();
    reap_stopped_pools();
    // A pool still inside a hung call is left to end on its own: waiting for it would hang the
    // close. Its work holds what it uses.
    for (std::unique_ptr<TaskPool>& pool : stopped_pools_) {
        core::log_quietly(spdlog::level::warn, "a stopped summary pool is still running at close");
        // release() gives up ownership without running the pool's destructor, which the unique_ptr
        // would otherwise run when the vector is destroyed.
        static_cast<void>(pool.release());
    }
}

std::vector<SummaryBackendChoice> SummaryEngine::summary_backend_choices() const {
    std::vector<SummaryBackendChoice> choices(BACKEND_CHOICES.begin(), BACKEND_CHOICES.end() - 1);
    // Either check is enough, and the service is probed only when the command is not found. Ollama
    // can therefore be offered while its service does not answer; effective_summary_backend then
    // still gives the built-in backend.
    if (summaries::ollama_command_available() || summaries::ollama_service_available(ollama_base_url_)) {
        choices.push_back(BACKEND_CHOICES.back());
    }
    return choices;
}

std::string SummaryEngine::summary_backend_label(std::string_view id) const {
    // Its callers name the effective backend, which is offered whenever it is effective: the
    // labels are read from the full list, without the Ollama probe the offered list makes.
    for (const auto& [choice, label] : BACKEND_CHOICES) {
        if (choice == id) return std::string(label);
    }
    return std::string(id);
}

std::string SummaryEngine::effective_summary_backend(std::optional<std::string_view> backend) const {
    const std::string resolved =
        summaries::resolve_summary_backend(backend ? backend : std::optional<std::string_view>(
                                                                   context_.settings.summary.backend));
    // The probe is made on each call, but only for a setting that resolves to Ollama. Two calls
    // can therefore differ when the service starts or stops between them.
    if (resolved == summaries::SUMMARY_BACKEND_OLLAMA && !summaries::ollama_service_available(ollama_base_url_)) {
        return std::string(summaries::SUMMARY_BACKEND_BUILTIN_GGUF);
    }
    return resolved;
}

std::shared_ptr<summaries::SummaryBackend> SummaryEngine::new_summary_backend() const {
    const settings::SummarySettings& summary = context_.settings.summary;
    const std::string backend = effective_summary_backend();
    if (backend == summaries::SUMMARY_BACKEND_API) {
        return std::make_shared<summaries::OpenAICompatibleSummaryService>(summary.active_api_profile());
    }
    if (backend == summaries::SUMMARY_BACKEND_OLLAMA) {
        return std::make_shared<summaries::OllamaService>(ollama_base_url_);
    }
    // Whatever is neither API nor Ollama ends here, including an Ollama setting whose service does
    // not answer.
    const settings::ModelDownloadSettings& download = context_.settings.model_download;
    return std::make_shared<summaries::BuiltinGgufSummaryService>(summary.device_mode, summary.device_index,
                                                                  std::nullopt, summary.local_gguf_path,
                                                                  download.route_mode, download.profile);
}

void SummaryEngine::apply_summary_settings(const settings::SummarySettings& settings) {
    // Refused before anything is stored, so the record, the file and the current engine stay as
    // they were.
    if (operation_.is_busy()) {
        context_.popups.show_info(APPLY_WHILE_BUSY);
        return;
    }
    settings::SummarySettings applied = settings.normalized();
    // The two differ only when the setting resolves to Ollama and the service does not answer; the
    // built-in backend is then what gets stored.
    if (effective_summary_backend(applied.backend) != summaries::resolve_summary_backend(applied.backend)) {
        applied.backend = std::string(summaries::SUMMARY_BACKEND_BUILTIN_GGUF);
    }
    // Must come before new_summary_backend, which reads the stored record and not this method's
    // argument.
    store_summary_settings(applied);
    try {
        // The old backend is closed before its replacement is built; a failed close is logged and
        // does not keep the new settings from taking effect.
        if (state_.summary_service) state_.summary_service->backend->close();
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, std::string("failed to close previous summary backend: ") + error.what());
    }
    state_.summary_service = std::make_shared<summaries::DialogSummaryService>(new_summary_backend());
    refresh_settings_summary();
}

void SummaryEngine::store_summary_settings(const settings::SummarySettings& settings) {
    // The record changes before the save, so the new settings hold in the running window even when
    // writing them fails.
    context_.settings.summary = settings;
    try {
        settings::save_summary_settings(settings, std::nullopt, credential_store_);
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, std::string("failed to save the summary settings: ") + error.what());
    }
}

bool SummaryEngine::summary_hf_download_needed(const std::string& model_name) const {
    const settings::SummarySettings& summary = context_.settings.summary;
    // Other backends and a model file set by the user are answered here, without a lookup.
    if (effective_summary_backend() != summaries::SUMMARY_BACKEND_BUILTIN_GGUF || local_file_set(summary)) {
        return false;
    }
    try {
        // A temporary service is made just for the lookup, so the engine in use is not touched.
        const summaries::BuiltinGgufSummaryService probe(summary.device_mode, summary.device_index);
        return !probe._find_local_model(settings::summary_model_by_name(model_name)).has_value();
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::warn, std::string("summary model lookup failed: ") + error.what());
        // A failed lookup counts as a needed download, so the confirmation shows the download note
        // rather than leaving it out.
        return true;
    }
}

summaries::SummaryHardwareEstimate SummaryEngine::estimate_summary_model(const std::string& model_name) const {
    const settings::SummarySettings& summary = context_.settings.summary;
    // The runtime label is asked for on each estimate, so a recognition runtime that changed since
    // the last one is taken into account.
    return summaries::estimate_summary_hardware(model_name, summary.device_mode, summary.device_index,
                                                live_runtime_label_(), summary.context_tokens,
                                                summary.local_gguf_path);
}

std::string SummaryEngine::blocked_estimate_text(std::string_view head,
                                                 const summaries::SummaryHardwareEstimate& estimate) {
    // An estimate may be blocked without a warning of its own; the general sentence about free
    // memory then fills its place.
    return std::string(head) + estimate.warning.value_or(std::string(BLOCKED_NO_WARNING)) + std::string(BLOCKED_TAIL);
}

bool SummaryEngine::confirm_summary_model_load(const std::string& model_name) {
    const settings::SummaryModelSpec& spec = settings::summary_model_by_name(model_name);
    const summaries::SummaryHardwareEstimate estimate = estimate_summary_model(spec.name);
    // A blocked estimate ends with a warning and no question, so the user cannot confirm past it.
    if (estimate.blocked) {
        context_.popups.show_warning(blocked_estimate_text(LOAD_BLOCKED_HEAD, estimate));
        return false;
    }
    // The figures are printed as the estimate gives them; the peak shown after the equals sign is
    // not added up here.
    std::string text = "Будет загружена AI-модель «" + spec.label + "» (" + spec.parameters +
                       ").\n\nBackend: " + summary_backend_label(effective_summary_backend()) +
                       ".\nКонтекст: " + std::to_string(estimate.context_tokens) +
                       " токенов.\nОценка памяти: модель " + format_size_mb(estimate.model_memory_mb) +
                       " + KV-кэш " + format_size_mb(estimate.kv_cache_memory_mb) + " + runtime " +
                       format_size_mb(estimate.runtime_memory_mb) + " = пик " +
                       format_size_mb(estimate.peak_memory_mb) + "; с запасом " +
                       format_size_mb(estimate.required_available_mb) +
                       ".\nВо время загрузки можно читать чаты, искать и экспортировать.";
    // A warning at this point belongs to an estimate that is not blocked: the user sees it and may
    // still go on.
    if (estimate.warning) text += "\n\n" + *estimate.warning;
    if (summary_hf_download_needed(model_name)) {
        // A needed download means the effective backend is the built-in one, which does not tell
        // whether Ollama is running. The hint that names the Ollama button is chosen only when the
        // service answers.
        const bool ollama = summaries::ollama_service_available(ollama_base_url_);
        text += std::string(HUB_DOWNLOAD_NOTE) + std::string(ollama ? OWN_FILE_OR_OLLAMA_HINT : OWN_FILE_HINT);
    }
    text += "\n\nСкачать сейчас?";
    // Only the user's answer is returned; starting the download is left to the caller.
    return context_.popups.confirm(text);
}

}  // namespace tindrel::ui
