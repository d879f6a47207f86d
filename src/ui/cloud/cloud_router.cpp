// The router's construction and hub connections, and the hand-over of audio to the cloud: one
// call on the cloud pool per batch or sequence of turns, its outcome emitted back to the window.
#include "ui/cloud/cloud_router.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include "cloud/cloud_processing_service.h"
#include "cloud/transcription_session.h"
#include "core/logging.h"
#include "ui/cloud/cloud_failure_value.h"
#include "ui/cloud/dialog_title.h"
#include "ui/processing/live_controller.h"
#include "ui/processing/media_import_controller.h"
#include "ui/processing/processing_pipeline.h"
#include "ui/task_pool.h"

namespace tindrel::ui {

namespace {

// A single batch is one request; a sequence of turns is one session for all of them, started at
// the earliest, cancelled as far as possible when any step fails.
TranscriptionOutput run_cloud_call(cloud::CloudProcessingService& service, std::int64_t dialog_id,
                                   const std::string& title, const CloudAudio& audio, const std::string& kind) {
    if (const auto* batch = std::get_if<core::AudioBatch>(&audio)) {
        return service.transcribe_audio(dialog_id, title, *batch, kind);
    }
    const auto& turns = std::get<std::vector<core::SpeakerTurn>>(audio);
    // No turns means no session and an empty result. The check must stay ahead of front(), which
    // is undefined on an empty vector.
    if (turns.empty()) return std::vector<core::TranscriptionResult>{};
    // Turns need not be in order of time: starts of 12.0, 10.5 and 14.0 open the session at 10.5.
    double started_at = turns.front().started_at;
    for (const core::SpeakerTurn& turn : turns) started_at = std::min(started_at, turn.started_at);
    const std::unique_ptr<cloud::CloudTranscriptionSession> session =
        service.start_transcription(dialog_id, title, kind, std::nullopt, started_at);
    // finish() is inside the try as well, so a failure while the results are collected also
    // cancels the session. The error is rethrown for the pool's call to classify and report.
    try {
        for (const core::SpeakerTurn& turn : turns) session->submit_audio(turn);
        return session->finish();
    } catch (...) {
        session->cancel_best_effort();
        throw;
    }
}

}  // namespace

CloudRouter::CloudRouter(WindowContext& context, CloudState& cloud, CloudRouterPeers peers, QObject* parent)
    : QObject(parent), context_(context), cloud_(cloud), peers_(peers), hub_(std::make_shared<HubHandle>(context.app_signals)) {
    AppSignals& signals = context_.app_signals;
    // Queued also when emitted on the window's thread (a refused submission): the failure is
    // handled after the submitting call has returned, never inside it.
    connect(
        &signals, &AppSignals::cloud_transcription_ready, this,
        [this](const std::string& call, const TranscriptionOutput& output, std::int64_t dialog_id,
               const std::string& job_id, const OptionalTurnKey& key) {
            on_cloud_transcription_ready(call, output, dialog_id, job_id, key);
        },
        Qt::QueuedConnection);
    connect(
        &signals, &AppSignals::cloud_transcription_failed, this,
        [this](const std::string& call, const CloudFailure& error, std::int64_t dialog_id, const std::string& job_id,
               const CloudAudio& audio, const std::string& kind, const OptionalTurnKey& key) {
            on_cloud_transcription_failed(call, error, dialog_id, job_id, audio, kind, key);
        },
        Qt::QueuedConnection);
}

CloudRouter::~CloudRouter() {
    shutdown();
}

// Calls already on the pool are not cancelled here. They share ownership of the handle, so it
// outlives the router, and once cleared it no longer leads them to the window's signals.
void CloudRouter::shutdown() {
    hub_->clear();
}

void CloudRouter::use_processing_service(std::shared_ptr<cloud::CloudProcessingService> service) {
    cloud_.cloud_processing = std::move(service);
}

bool CloudRouter::cloud_routing_active() const {
    return account_ != nullptr && account_->cloud_routing_active();
}

// A missing sign-in, a pool that refuses the task and a call that fails on the pool are all
// reported by the same failure signal. It carries the audio, kind and key along, so the fallback
// can recognise the same audio locally.
void CloudRouter::submit_cloud_transcription(const std::string& context, std::int64_t dialog_id,
                                             const std::string& job_id, const CloudAudio& audio,
                                             const std::string& kind, const OptionalTurnKey& key) {
    // The call holds its own reference, so replacing the service through use_processing_service()
    // does not destroy it under a running call.
    const std::shared_ptr<cloud::CloudProcessingService> service = cloud_.cloud_processing;
    if (!service || account_ == nullptr || !account_->cloud_is_authenticated()) {
        Q_EMIT context_.app_signals.cloud_transcription_failed(context, auth_required_failure(), dialog_id, job_id,
                                                               audio, kind, key);
        return;
    }
    // Read before the hand-over, so the repository is used on the window's thread only. The call
    // below captures no `this` and works on copies, which lets it finish after the router is gone.
    const std::string title = dialog_title_for_id(dialog_id);
    set_status("Облачная транскрибация");
    const auto call = [service, hub = hub_, context, dialog_id, job_id, audio, kind, key, title] {
        try {
            const TranscriptionOutput output = run_cloud_call(*service, dialog_id, title, audio, kind);
            // This runs on a pool thread; the queued connections made in the constructor bring the
            // outcome to the window's thread.
            hub->emit([&](AppSignals& signals) {
                Q_EMIT signals.cloud_transcription_ready(context, output, dialog_id, job_id, key);
            });
        } catch (...) {
            const CloudFailure failure = cloud_failure_of(std::current_exception());
            core::log_quietly(spdlog::level::warn, "cloud transcription failed context=" + context +
                                                       " job_id=" + job_id + " code=" + failure.code);
            hub->emit([&](AppSignals& signals) {
                Q_EMIT signals.cloud_transcription_failed(context, failure, dialog_id, job_id, audio, kind, key);
            });
        }
    };
    try {
        // Thrown into the catch below, so a missing pool is reported just like a refused
        // submission.
        if (!cloud_.cloud_executor) throw std::runtime_error("cloud pool is not running");
        std::shared_ptr<BackgroundTask> task = cloud_.cloud_executor->submit(call);
        // Stored after submit() without a race: even if the call is already done, its outcome is a
        // queued event, and the slot that erases this entry cannot run before this method returns.
        if (context == "media_turn" && key) cloud_.cloud_media_futures[*key] = std::move(task);
    } catch (...) {
        Q_EMIT context_.app_signals.cloud_transcription_failed(
            context, cloud_failure_of(std::current_exception()), dialog_id, job_id, audio, kind, key);
    }
}

std::string CloudRouter::dialog_title_for_id(std::int64_t dialog_id) {
    return ui::dialog_title_for_id(context_.repository, dialog_id);
}

bool CloudRouter::import_turn_active(const OptionalTurnKey& key) const {
    return key && peers_.media_import.state().media_active_turns.contains(*key);
}

// A turn with no recorded submission counts as generation 0. The result slots pass the number on
// to the import controller along with the outcome.
std::int64_t CloudRouter::current_generation(const TurnKey& key) const {
    const auto& generations = peers_.media_import.state().media_turn_submission_generation;
    const auto found = generations.find(key);
    return found == generations.end() ? 0 : found->second;
}

// Closing and a finished job end the work of every context, while the import turn matters to
// "media_turn" only. A media turn without a key is never active, so it counts as over.
bool CloudRouter::work_is_over(const std::string& context, const std::string& job_id, const OptionalTurnKey& key,
                               const char* stale_log) const {
    if (context_.closing.load() || peers_.pipeline.ignore_terminal_job(job_id)) return true;
    if (context != "media_turn" || import_turn_active(key)) return false;
    if (stale_log != nullptr) {
        // A key of "f1" and 3 is logged as key=('f1', 3), an absent one as key=None.
        const std::string key_text =
            key ? "('" + key->first + "', " + std::to_string(key->second) + ")" : std::string("None");
        core::log_quietly(spdlog::level::info, std::string(stale_log) + " key=" + key_text + " job_id=" + job_id);
    }
    return true;
}

// Erasing a key that is not there does nothing, so a turn whose submission was refused can be
// forgotten too.
void CloudRouter::forget_cloud_turn(const OptionalTurnKey& key) {
    if (!key) return;
    cloud_.cloud_media_turn_keys.erase(*key);
    cloud_.cloud_media_futures.erase(*key);
}

}  // namespace tindrel::ui
