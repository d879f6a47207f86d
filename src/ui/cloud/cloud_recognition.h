#pragma once

// What the live and import controllers need of the cloud routing of recognition: whether work
// goes to the cloud, the hand-over of audio to it (its result or failure comes back to the
// controllers' own result slots), and the queue of live batches waiting for the local model that
// a failed cloud call falls back to. The cloud router implements it; every method runs on the
// window's thread.

#include <cstdint>
#include <functional>
#include <string>

#include "ui/app_signals.h"

namespace tindrel::ui {

class CloudRecognition {
public:
    virtual ~CloudRecognition() = default;

    // Recognition goes to the cloud (while listening, stopping or importing: as at their start).
    virtual bool cloud_routing_active() const = 0;
    // Sends `audio` of a "live_self", "live_attributed" or "media_turn" call to the cloud; `kind`
    // is the session kind ("live_batch", "media_import"), `key` the import turn's.
    virtual void submit_cloud_transcription(const std::string& context, std::int64_t dialog_id,
                                            const std::string& job_id, const CloudAudio& audio,
                                            const std::string& kind, const OptionalTurnKey& key = std::nullopt) = 0;
    // While a local model is being prepared in live mode for a cloud fallback, `submit` waits for
    // it (and the live recording is aborted when the load fails): true. Otherwise false, and
    // nothing is kept.
    virtual bool wait_for_live_fallback(std::function<void()> submit) = 0;
};

}  // namespace tindrel::ui
