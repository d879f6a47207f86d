/*
 * Turns the owners' flags into one state name and a few yes-or-no answers. ui_state() tests the
 * flags in a fixed order and the first hit wins, so flags set together still give a single name.
 * idle(), is_busy() and allows_exports() build on that name, while the single-flag getters bypass
 * the order.
 */
#include "ui/context/operation_state.h"

#include "ui/window_state.h"

namespace tindrel::ui {

std::string_view OperationState::ui_state() const {
    if (model_load_.model_loading) {
        return model_load_.active_model_download_job_id ? operation::MODEL_DOWNLOADING : operation::MODEL_LOADING;
    }
    if (summaries_.summary_model_loading) return operation::SUMMARY_MODEL_LOADING;
    if (summaries_.summary_running) return operation::SUMMARY_RUNNING;
    // Tested before listening, so live work with both flags set reads as draining.
    if (live_.live_stopping) return operation::LIVE_DRAINING;
    if (live_.listening) return operation::LISTENING;
    if (media_import_.importing_media) {
        if (media_import_.import_stop_requested) return operation::IMPORT_STOPPING;
        if (media_import_.import_paused) return operation::IMPORT_PAUSED;
        return operation::IMPORT_RUNNING;
    }
    return operation::IDLE;
}

bool OperationState::is_busy() const {
    // A sign-in has no state name of its own, so idle() alone would miss it.
    return !idle() || auth_in_progress();
}

bool OperationState::auth_in_progress() const {
    return cloud_.auth_in_progress;
}

bool OperationState::listening() const {
    return live_.listening;
}

bool OperationState::live_stopping() const {
    return live_.live_stopping;
}

bool OperationState::importing_media() const {
    return media_import_.importing_media;
}

bool OperationState::model_loading() const {
    return model_load_.model_loading;
}

bool OperationState::allows_exports() const {
    const std::string_view state = ui_state();
    return state == operation::IDLE || state == operation::MODEL_DOWNLOADING ||
           state == operation::SUMMARY_MODEL_LOADING;
}

}  // namespace tindrel::ui
