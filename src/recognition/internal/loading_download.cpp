/*
 * Downloads a Whisper model and reports the progress as model load events.
 * download_model_with_progress prepares the network environment, uses an engine to look up the
 * model's repository, announces the cache check and then starts the download request.
 * relay_download_progress supplies the callback that copies each progress record of that request
 * into an event. The repository and the token are looked up once and used for both the
 * announcement and the request, so the two agree.
 */
#include "recognition/internal/loading_download.h"

#include <memory>
#include <mutex>

#include "acquisition/download_engine.h"
#include "acquisition/network_environment.h"
#include "recognition/hub_settings.h"
#include "recognition/internal/loading_engine.h"

namespace tindrel::recognition::internal {

// The callback holds its own copies of the queue object and the model id, so it does not depend on
// the arguments staying alive after this function returns.
acquisition::ProgressCallback relay_download_progress(const ModelLoadEventQueue& event_queue,
                                                      const std::string& model_size) {
    // A mutex cannot be copied, so it is held through a shared pointer; copies of the callback
    // then lock the same one.
    auto one_at_a_time = std::make_shared<std::mutex>();
    return [event_queue, model_size, one_at_a_time](const acquisition::ModelDownloadProgress& record) {
        // Records arriving from several threads are passed on one at a time. The lock is held
        // while the event is emitted and is not recursive, so handling an event must not call this
        // callback again on the same thread.
        const std::lock_guard lock(*one_at_a_time);
        emit_model_load_progress(event_queue, {.model_size = model_size,
                                               .stage = record.stage,
                                               .downloaded_bytes = record.downloaded_bytes,
                                               .total_bytes = record.total_bytes,
                                               .detail = record.detail,
                                               .speed_bps = record.speed_bps,
                                               .eta_seconds = record.eta_seconds,
                                               .route = record.route,
                                               .engine = record.engine,
                                               .retry_count = record.retry_count,
                                               .resumed_bytes = record.resumed_bytes});
    };
}

std::optional<std::filesystem::path> download_model_with_progress(const std::string& model_size,
                                                                  const std::string& route_policy,
                                                                  const std::string& download_profile,
                                                                  const ModelLoadEventQueue& event_queue,
                                                                  const WhisperEngine* engine) {
    prepare_network_environment();
    std::string why;
    const WhisperEngine* usable = available_engine(engine, why);
    // Without an engine the result is absent and no event is emitted. A model id the engine's
    // table lacks throws std::invalid_argument from the lookup below instead.
    if (!usable) return std::nullopt;
    const std::string repo_id = whisper_model_hub_file(model_size, *usable).repo_id;
    const std::optional<std::string> token = acquisition::huggingface_token();
    // The text says only whether a token was found; the token itself goes into the request alone.
    emit_model_load_progress(event_queue,
                             {.model_size = model_size,
                              .stage = "checking",
                              .detail = "Проверка кэша HuggingFace: " + repo_id +
                                        (token ? " · авторизовано" : " · без токена")});
    // No job id is given, so the request makes one from the model id and the time. Passing the
    // engine already found spares a second search for one.
    const acquisition::ModelDownloadRequest request = whisper_model_download_request(
        model_size, route_policy, download_profile, std::nullopt, repo_id, token, usable);
    // Nothing is caught here, so an exception from the download reaches the caller, unlike the
    // missing engine above.
    return acquisition::download_model_request(request, relay_download_progress(event_queue, model_size)).path;
}

}  // namespace tindrel::recognition::internal
