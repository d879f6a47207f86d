/*
 * Brings a Whisper model into a slot that holds one model at a time, and sends Parakeet ids to a
 * job of their own. A preload first settles the model folder, downloading when there is a queue to
 * report to, and then calls load_model. That prepares the network environment, looks in the slot
 * and builds only on a miss. The slot is the shared state: each of its calls takes the mutex for
 * itself, and the build runs outside it.
 */
#include "recognition/model_loading.h"

#include <exception>
#include <utility>

#include "acquisition/network_environment.h"
#include "core/http/http_client.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/wall_clock.h"
#include "recognition/bundled_ffmpeg_model.h"
#include "recognition/internal/cuda_texts.h"
#include "recognition/internal/loading_download.h"
#include "recognition/internal/loading_engine.h"
#include "recognition/internal/loading_parakeet.h"

namespace tindrel::recognition {

namespace fs = std::filesystem;

namespace {

// Removes the whole run of slashes, so "host//" becomes "host".
std::string without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

// The range test leaves every byte outside a-z as it is, UTF-8 sequences included, and does not
// depend on the locale.
std::string upper_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::string cuda_failure_text(const WhisperModelKey& key, const std::exception_ptr& cause) {
    return std::string("Could not load ") + WHISPER_ENGINE_NAME + " on CUDA device " +
           std::to_string(key.device_index) + " (" + key.compute_type + "): " + internal::exception_summary(cause) +
           ". " + internal::cuda_runtime_action() + "; then restart Tindrel, or select CPU in settings.";
}

std::shared_ptr<WhisperModel> build_into_slot(const WhisperModelKey& key,
                                              const std::optional<fs::path>& model_path, WhisperModelSlot& slot,
                                              const WhisperEngine* given_engine) {
    install_frozen_av_stub();
    std::string why;
    const WhisperEngine* engine = internal::available_engine(given_engine, why);
    if (!engine) {
        throw ModelLoadError(std::string(WHISPER_ENGINE_NAME) + " is needed to load Whisper models but cannot be used (" +
                             why + "). Install Tindrel's dependencies first.");
    }
    const WhisperModelSpec spec{.model = key, .model_path = model_path};
    std::unique_ptr<WhisperModel> built;
    try {
        built = engine->build_model(spec);
    } catch (const std::exception&) {
        // Only a CUDA failure is logged and reworded here; for other devices the bare throw passes
        // on the engine's exception with its own type.
        if (key.device != "cuda") throw;
        const std::exception_ptr cause = std::current_exception();
        core::log_quietly(spdlog::level::err, "failed to load whisper runtime model=" + key.model_size +
                                                  " device=" + key.device + " compute_type=" + key.compute_type +
                                                  " device_index=" + std::to_string(key.device_index) + "\n" +
                                                  core::exception_trace(cause));
        // This must run inside the handler, because it attaches the exception being handled; a
        // caller can get it back with std::rethrow_if_nested.
        std::throw_with_nested(ModelLoadError(cuda_failure_text(key, cause)));
    }
    std::shared_ptr<WhisperModel> model =
        std::make_shared<BundledFfmpegWhisperModel>(std::shared_ptr<WhisperModel>(std::move(built)));
    // The slot and the caller share the same wrapper, so a later model_for with this key returns
    // the very object handed out here.
    slot.put(key, model);
    return model;
}

// Any device other than "cuda" takes the second branch: "cpu" with "int8" is labelled "CPU ·
// int8".
WhisperRuntime runtime_of(const WhisperModelKey& key) {
    if (key.device == "cuda") {
        return {.model = key,
                .label = "CUDA device " + std::to_string(key.device_index) + " · " + key.compute_type,
                .reason = "model preloaded on CUDA"};
    }
    return {.model = key,
            .label = upper_ascii(key.device) + " · " + key.compute_type,
            .reason = "model preloaded on CPU"};
}

// Works on the text of the path: "/a/b/../c" equals "/a/c", but links are not resolved, so two
// routes to one file through a link compare as different.
fs::path normal_absolute(const fs::path& path) { return fs::absolute(path).lexically_normal(); }

}  // namespace

std::shared_ptr<WhisperModel> WhisperModelSlot::model() const {
    std::lock_guard lock(mutex_);
    return model_;
}

std::optional<WhisperModelKey> WhisperModelSlot::key() const {
    std::lock_guard lock(mutex_);
    return key_;
}

// Comparing and copying under one lock ties the model to its key; key() followed by model() could
// have a put in between. An empty slot has no key, which equals no given key, so the answer is
// null.
std::shared_ptr<WhisperModel> WhisperModelSlot::model_for(const WhisperModelKey& key) const {
    std::lock_guard lock(mutex_);
    return key_ == key ? model_ : nullptr;
}

void WhisperModelSlot::put(WhisperModelKey key, std::shared_ptr<WhisperModel> model) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
    // If the slot held the last reference, the old model is destroyed here, while the mutex is
    // still held.
    model_ = std::move(model);
}

WhisperModelSlot& process_model_slot() {
    static WhisperModelSlot slot;
    return slot;
}

void prepare_network_environment(core::Environment& environment) {
    // A value of blanks alone counts as no override.
    const std::string override_endpoint(core::strip_blanks(environment.get("TINDREL_HF_ENDPOINT").value_or("")));
    if (!override_endpoint.empty() && environment.get("HF_ENDPOINT").value_or("").empty()) {
        const std::string endpoint = without_trailing_slashes(override_endpoint);
        // Once a non-empty endpoint is stored, later calls find HF_ENDPOINT filled and neither set
        // nor log it again.
        environment.set("HF_ENDPOINT", endpoint);
        core::log_quietly(spdlog::level::info,
                          "using HuggingFace endpoint override: " + core::http::mask_url_credentials(endpoint));
    }
    // Each entry pairs the variable's name with its old value (first) and its new one (second).
    for (const auto& [name, values] : acquisition::normalize_proxy_environment(environment)) {
        core::log_quietly(spdlog::level::info, "normalized proxy environment " + name + " from " +
                                                   redact_proxy_url(values.first) + " to " +
                                                   redact_proxy_url(values.second));
    }
}

std::string redact_proxy_url(std::string_view value) {
    const auto at = value.rfind('@');
    if (at == std::string_view::npos) return std::string(value);
    const std::string host(value.substr(at + 1));
    const auto separator = value.find("://");
    // A scheme never holds "@": what stands before one is part of the credentials.
    if (separator != std::string_view::npos && value.substr(0, separator).find('@') == std::string_view::npos) {
        return std::string(value.substr(0, separator)) + "://***@" + host;
    }
    return "***@" + host;
}

void emit_model_load_progress(const ModelLoadEventQueue& event_queue, core::ModelLoadProgress event) {
    if (!event_queue) return;
    event.updated_at = core::wall_clock_seconds();
    try {
        event_queue(event);
    } catch (...) {
        // A queue that cannot take an event never fails the job that reports it.
    }
}

std::shared_ptr<WhisperModel> load_model(const core::RecognitionModel& model,
                                         const std::optional<fs::path>& model_path,
                                         const ModelLoadingContext& context) {
    // Checked first, so a Parakeet id touches neither the environment nor the slot.
    if (is_parakeet_model(model.model_size)) {
        throw ModelLoadError(std::string("Parakeet uses the NeMo-Speech offline backend and must not be loaded through ") +
                             WHISPER_ENGINE_NAME + ".");
    }
    // Comes before the slot lookup, so the environment is prepared even when the model is already
    // loaded.
    prepare_network_environment();
    WhisperModelSlot& slot = context.slot ? *context.slot : process_model_slot();
    if (auto loaded = slot.model_for(model)) return loaded;
    return build_into_slot(model, model_path, slot, context.engine);
}

WhisperRuntime preload_model_job(const core::RecognitionModel& model, const ModelLoadEventQueue& event_queue,
                                 const std::string& route_policy, const std::string& download_profile,
                                 const std::optional<fs::path>& model_path,
                                 const ModelLoadingContext& context) {
    const std::string& model_size = model.model_size;
    // Takes only the queue and the path; the route, the download profile and the context have no
    // effect on a Parakeet preload.
    if (is_parakeet_model(model_size)) return internal::preload_parakeet_job(event_queue, model_path);
    std::optional<fs::path> folder = model_path;
    // With neither a path nor a queue the folder stays empty, and the engine is asked to build
    // from the model key alone.
    if (!folder && event_queue) {
        folder = internal::download_model_with_progress(model_size, route_policy, download_profile, event_queue,
                                                        context.engine);
    }
    emit_model_load_progress(event_queue,
                             {.model_size = model_size, .stage = "loading", .detail = "Загрузка модели в память"});
    load_model(model, folder, context);
    const WhisperModelSlot& slot = context.slot ? *context.slot : process_model_slot();
    // load_model chose its slot by the same rule and either found this key there or put it there,
    // so value() has a key to return. The two choices must stay alike, or this would throw on an
    // empty slot.
    return runtime_of(slot.key().value());
}

acquisition::ParakeetRuntime resolve_parakeet_job_runtime(const std::optional<fs::path>& model_path) {
    // Resolving comes first, so a broken installation is reported even when the given path would
    // not have matched either.
    acquisition::ParakeetRuntime runtime = acquisition::resolve_parakeet_runtime();
    if (model_path && normal_absolute(*model_path) != normal_absolute(runtime.model_path)) {
        throw std::runtime_error(
            "The selected Parakeet model path does not match the verified pinned NeMo-Speech installation.");
    }
    return runtime;
}

}  // namespace tindrel::recognition
