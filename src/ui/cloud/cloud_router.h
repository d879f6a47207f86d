#pragma once

// Recognition in the cloud: the live and import controllers hand their audio here instead of to
// the local recognition service (a microphone batch, the coalesced turns of a system-output
// batch, the turn or attribution turns of an imported file's unit). The call runs on the cloud
// pool; its result goes back to the controller's own result slot as a local result would. When
// the cloud fails, the user is offered to go on locally (or it goes on locally without a question
// once the location is local), and the audio of the failed call is recognised by the local
// service once the needed model is loaded. At most one such fallback load is pending: the calls
// needing the same model wait for it in the order they failed, one needing another is refused.
//
// All methods run on the window's thread; the pool's completions reach it only through the hub,
// by a handle that shutdown() clears.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "ui/app_signals.h"
#include "ui/cloud/cloud_account.h"
#include "ui/cloud/cloud_recognition.h"
#include "ui/context/window_context.h"
#include "ui/processing/hub_handle.h"
#include "ui/window_state.h"

namespace tindrel::cloud {
class CloudProcessingService;
}

namespace tindrel::ui {

class LiveController;
class MediaImportController;
class ModelLoadController;
class ProcessingPipeline;

// The controllers whose audio the router carries and whose slots take its results.
struct CloudRouterPeers {
    LiveController& live;
    MediaImportController& media_import;
    ModelLoadController& model_load;
    ProcessingPipeline& pipeline;
};

class CloudRouter : public QObject, public CloudRecognition {
    Q_OBJECT

public:
    // `cloud` holds the pool, the processing service and the fallback's state.
    CloudRouter(WindowContext& context, CloudState& cloud, CloudRouterPeers peers, QObject* parent = nullptr);
    ~CloudRouter() override;

    // The account the routing asks about sign-in, location and the offer; without one nothing
    // goes to the cloud. It outlives the router.
    void set_account(CloudAccount* account) { account_ = account; }

    // CloudRecognition.
    bool cloud_routing_active() const override;
    void submit_cloud_transcription(const std::string& context, std::int64_t dialog_id, const std::string& job_id,
                                    const CloudAudio& audio, const std::string& kind,
                                    const OptionalTurnKey& key = std::nullopt) override;
    bool wait_for_live_fallback(std::function<void()> submit) override;

    // The hub's two cloud recognition slots.
    void on_cloud_transcription_ready(const std::string& context, const TranscriptionOutput& output,
                                      std::int64_t dialog_id, const std::string& job_id, const OptionalTurnKey& key);
    void on_cloud_transcription_failed(const std::string& context, const CloudFailure& error, std::int64_t dialog_id,
                                       const std::string& job_id, const CloudAudio& audio, const std::string& kind,
                                       const OptionalTurnKey& key);

    // The local fallback (cloud_local_fallback.cpp).
    void queue_cloud_audio_local_fallback(const std::string& context, std::int64_t dialog_id,
                                          const std::string& job_id, const CloudAudio& audio,
                                          const OptionalTurnKey& key, const std::string& model_size, bool live_mode);
    void run_local_fallback_waiters();
    void fail_local_fallback_waiters(const std::string& message);
    void reject_pending_model_load(const std::string& message);
    void fail_cloud_audio_local_fallback(const std::string& context, const std::string& job_id,
                                         const OptionalTurnKey& key, const std::string& message);
    void abort_live_local_fallback(const std::string& message);
    void submit_cloud_audio_locally(const std::string& context, std::int64_t dialog_id, const std::string& job_id,
                                    const CloudAudio& audio, const OptionalTurnKey& key);

    // The dialog's stored title, else "Диалог " + the id (also when the store fails, logged).
    std::string dialog_title_for_id(std::int64_t dialog_id);

    // The close: no late completion reaches the window any more.
    void shutdown();

    // The service the calls go to; the window's own by default (the tests give theirs).
    void use_processing_service(std::shared_ptr<cloud::CloudProcessingService> service);

private:
    // Work that is over: everything while closing, a finished job, an import turn no longer
    // active (logged as `stale_log` followed by the key and the job id,
    // when given).
    bool work_is_over(const std::string& context, const std::string& job_id, const OptionalTurnKey& key,
                      const char* stale_log = nullptr) const;
    bool import_turn_active(const OptionalTurnKey& key) const;
    std::int64_t current_generation(const TurnKey& key) const;
    // Forgets the import turn's cloud call.
    void forget_cloud_turn(const OptionalTurnKey& key);
    // The pending fallback and both model-load hooks are cleared; the waiters are handed back.
    std::vector<LocalFallbackWaiter> take_local_fallback_waiters();
    void set_status(const std::string& message) { context_.status_line.set_status(message); }

    WindowContext& context_;
    CloudState& cloud_;
    CloudRouterPeers peers_;
    CloudAccount* account_ = nullptr;
    std::shared_ptr<HubHandle> hub_;
};

}  // namespace tindrel::ui
