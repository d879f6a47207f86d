#pragma once

// Making a recognition model ready inside a worker process of the transcription service: the one
// loaded Whisper model of the process (the model slot), loading it on demand, and the preload job
// the window runs before recording or an import starts (download and load a Whisper model; verify,
// or install, the pinned Parakeet runtime). Progress goes out as ModelLoadProgress events.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "acquisition/download_records.h"
#include "acquisition/parakeet_runtime.h"
#include "core/environment.h"
#include "core/records.h"
#include "recognition/runtime.h"
#include "recognition/whisper_engine.h"

namespace tindrel::recognition {

// A model that cannot be loaded (a Parakeet id, a missing engine, a CUDA failure).
class ModelLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the events of a preload go: the service turns them into its cross-process queue. It may be
// called from the download's own threads, never from two at once. A call that throws is ignored.
using ModelLoadEventQueue = std::function<void(const core::ModelLoadProgress&)>;

// What tells one loaded model from another; the model path is no part of it.
using WhisperModelKey = core::RecognitionModel;

// At most one loaded model with its key. A model handed out stays alive with its holder after the
// slot moves on to another key.
class WhisperModelSlot {
public:
    std::shared_ptr<WhisperModel> model() const;
    std::optional<WhisperModelKey> key() const;
    // The model held under that key, else none.
    std::shared_ptr<WhisperModel> model_for(const WhisperModelKey& key) const;
    void put(WhisperModelKey key, std::shared_ptr<WhisperModel> model);

private:
    mutable std::mutex mutex_;
    std::optional<WhisperModelKey> key_;
    std::shared_ptr<WhisperModel> model_;
};

// The process's slot: empty at first, it lives as long as the process.
WhisperModelSlot& process_model_slot();

// Where a load happens; the process's slot and engine unless a caller gives others.
struct ModelLoadingContext {
    WhisperModelSlot* slot = nullptr;
    const WhisperEngine* engine = nullptr;
};

// Before every model load and in-worker download: TINDREL_HF_ENDPOINT (trimmed, without trailing
// "/") becomes HF_ENDPOINT when that is unset or empty, and "socks://" proxy values become
// "socks5://" ones; both are logged, proxy values without their credentials.
void prepare_network_environment(core::Environment& environment = core::process_environment());

// A proxy value for the log: everything between the scheme and the last "@" becomes "***".
std::string redact_proxy_url(std::string_view value);

// Stamps the event with the current time and puts it on the queue; nothing without a queue, and a
// queue that throws is ignored.
void emit_model_load_progress(const ModelLoadEventQueue& event_queue, core::ModelLoadProgress event);

// The slot's model when it holds one under this key (the path is then not looked at), else a newly
// built one that replaces it. Raises ModelLoadError for a Parakeet id, when the engine cannot be
// had, and for a failure on CUDA (with the cause attached); on the CPU a failure passes unchanged.
// The slot keeps what it held when building fails.
std::shared_ptr<WhisperModel> load_model(
    const core::RecognitionModel& model,
    const std::optional<std::filesystem::path>& model_path = std::nullopt,
    const ModelLoadingContext& context = {});

// The preload job. Whisper: the given folder, else (only with an event queue) a download with
// progress, then a load into the slot; answers the runtime now loaded. Parakeet: verifies the
// pinned runtime (installing it when it is missing and no path is given) and answers the Parakeet
// descriptor.
WhisperRuntime preload_model_job(
    const core::RecognitionModel& model, const ModelLoadEventQueue& event_queue = {},
    const std::string& route_policy = std::string(acquisition::ROUTE_AUTO),
    const std::string& download_profile = std::string(acquisition::DEFAULT_DOWNLOAD_PROFILE),
    const std::optional<std::filesystem::path>& model_path = std::nullopt,
    const ModelLoadingContext& context = {});

// The verified Parakeet runtime a job uses. A given model path must be, in absolute and normal
// form, the runtime's model path; otherwise std::runtime_error "The selected Parakeet model path
// does not match the verified pinned NeMo-Speech installation.". Resolution failures pass unchanged.
acquisition::ParakeetRuntime resolve_parakeet_job_runtime(
    const std::optional<std::filesystem::path>& model_path = std::nullopt);

}  // namespace tindrel::recognition
