#pragma once

// The model-load hooks of the cloud's local fallback that a failed or stopped load rejects.

#include <string>

#include "ui/window_state.h"

namespace tindrel::ui {

// Takes the failure hook and clears both hooks; calls the hook with `message` when there was
// one, otherwise just clears the waiters, the pending flag and the target.
void reject_pending_model_load(CloudState& cloud, std::function<void()>& pending_after_model_load,
                               const std::string& message);

}  // namespace tindrel::ui
