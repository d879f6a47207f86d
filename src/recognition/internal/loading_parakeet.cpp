/*
 * Sends a "checking" event, resolves the runtime, installs it if it is unavailable, then sends
 * "done" and answers a CPU descriptor. Failures other than an unavailable runtime pass straight to
 * the caller, so "done" is sent only once a runtime is in hand. The descriptor carries the
 * runtime's version but no handle to it.
 */
#include "recognition/internal/loading_parakeet.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "acquisition/parakeet_install.h"
#include "recognition/internal/loading_download.h"

namespace tindrel::recognition::internal {

WhisperRuntime preload_parakeet_job(const ModelLoadEventQueue& event_queue,
                                    const std::optional<std::filesystem::path>& model_path) {
    const std::string model = acquisition::PARAKEET_MODEL_ID;
    emit_model_load_progress(event_queue,
                             {.model_size = model, .stage = "checking", .detail = "Проверка NeMo-Speech и Parakeet TDT v3 Q8"});
    acquisition::ParakeetRuntime runtime;
    try {
        runtime = resolve_parakeet_job_runtime(model_path);
    } catch (const acquisition::ParakeetRuntimeUnavailable&) {
        // A path of the caller's own never stands in for the verified installation.
        if (model_path) {
            // Must run inside the handler: it attaches the exception being handled as the nested
            // cause.
            std::throw_with_nested(
                std::runtime_error("An unverified Parakeet model_path cannot replace the pinned atomic installation."));
        }
        // Install progress goes to the same queue under the same model id as the events sent here.
        runtime = acquisition::install_parakeet_runtime(relay_download_progress(event_queue, model));
    }
    emit_model_load_progress(event_queue, {.model_size = model,
                                           .stage = "done",
                                           .detail = "NeMo-Speech " + runtime.runtime_version + "; модель " +
                                                     runtime.model_revision.substr(0, 12) + " готова"});
    WhisperRuntime descriptor = parakeet_runtime_descriptor();
    // Replaces the descriptor's general reason with the version just resolved or installed.
    descriptor.reason = "verified NeMo-Speech " + runtime.runtime_version + "; model loads once per offline job";
    return descriptor;
}

}  // namespace tindrel::recognition::internal
