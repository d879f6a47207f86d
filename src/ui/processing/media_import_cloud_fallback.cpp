// The import's side of a failed cloud call: the unit still in flight goes to the local service
// under the generation it was sent with, or the import stops when no local model can be had.
#include <exception>
#include <string>

#include "core/logging.h"
#include "ui/processing/media_import_controller.h"

namespace tindrel::ui {

void MediaImportController::retry_media_turn_locally(const TurnKey& key) {
    const auto active = media_.media_active_turns.find(key);
    if (active == media_.media_active_turns.end()) return;
    const MediaUnitPointer unit = active->second;
    const std::int64_t generation = media_.media_turn_submission_generation[key];
    try {
        submit_unit_locally(key, *unit, generation);
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, "failed to submit media unit locally job_id=" + key.first +
                                                  " turn=" + std::to_string(key.second) + ": " + error.what());
        // Queued: handled once this call has returned.
        Q_EMIT context_.app_signals.media_turn_failed(key, generation, error.what(), false, std::nullopt);
    }
}

void MediaImportController::stop_import_after_failed_fallback(const std::string& detail) {
    if (!media_.importing_media) return;
    stop_import(detail);
    finish_media_import(true);
}

}  // namespace tindrel::ui
