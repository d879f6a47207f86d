/*
 * Ends the wait for a local model: a failure hook, if set, gets the message and the remaining
 * fallback state is left to it; otherwise that state is reset here.
 */
#include "ui/processing/model_load_fallback.h"

#include <utility>

namespace tindrel::ui {

void reject_pending_model_load(CloudState& cloud, std::function<void()>& pending_after_model_load,
                               const std::string& message) {
    // Emptied before the call, so hooks set by the callback survive.
    std::function<void(const std::string&)> failure = std::exchange(cloud.pending_model_load_failure, {});
    pending_after_model_load = {};
    if (failure) {
        failure(message);
        return;
    }
    cloud.local_fallback_waiters.clear();
    cloud.cloud_local_fallback_pending = false;
    cloud.local_fallback_target.reset();
}

}  // namespace tindrel::ui
