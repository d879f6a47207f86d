// The model load controller's services and download, and the job records the window still holds.
// The import controller draws the import bar; the live controller, which submits a device's next
// batch, completes the envelopes.
#include "ui/window_job_sources.h"

#include "recognition/media/media_import_service.h"
#include "recognition/transcription_service.h"
#include "ui/processing/live_controller.h"
#include "ui/processing/media_import_controller.h"
#include "ui/processing/model_load_controller.h"

namespace tindrel::ui {

void WindowJobSources::drain_model_download_events() { model_load_.drain_model_download_events(); }

void WindowJobSources::handle_model_load_progress(const core::ModelLoadProgress& progress) {
    model_load_.handle_model_load_progress(progress);
}

// The service is asked for on each drain and not kept here. While there is none, the empty vector
// reads the same as a drain without events.
std::vector<recognition::RecognitionEvent> WindowJobSources::drain_transcription_events() {
    const auto service = model_load_.transcription_service();
    if (!service) return {};
    return service->drain_events();
}

std::vector<recognition::RecognitionEvent> WindowJobSources::drain_media_import_events() {
    const auto service = model_load_.media_import_service();
    if (!service) return {};
    return service->drain_events();
}

bool WindowJobSources::has_import_item(const std::string& job_id) const {
    return state_.media_import.media_import_item_by_job.contains(job_id);
}

// Returns the count after the increment, so a job with 2 saved turns yields 3. A job without
// telemetry yields nullopt, and find keeps the lookup from creating an entry for it.
std::optional<std::int64_t> WindowJobSources::count_saved_turn(const std::string& job_id) {
    const auto found = state_.media_import.media_telemetry_by_job.find(job_id);
    if (found == state_.media_import.media_telemetry_by_job.end()) return std::nullopt;
    return ++found->second.saved_turns;
}

// Works for any job, since erasing an absent id does nothing. The id must not refer to a key
// stored in these maps, because it is read again after the first erase. Without a live controller
// complete_envelope has no effect and the returned function is empty, so a caller must test it
// before calling.
std::function<void()> WindowJobSources::release_job(const std::string& job_id, bool complete_envelope) {
    state_.media_import.media_import_item_by_job.erase(job_id);
    state_.media_import.media_telemetry_by_job.erase(job_id);
    if (live_ == nullptr) {
        state_.live.live_envelopes_by_job.erase(job_id);
        state_.live.live_batches_by_job.erase(job_id);
        return {};
    }
    return live_->release_job(job_id, complete_envelope);
}

void WindowJobSources::show_import_progress(const core::ProcessingProgress& progress) {
    if (import_ != nullptr) import_->update_media_import_progress_from_event(progress);
}

std::int64_t WindowJobSources::import_queue_count() const {
    const MediaImportState& media = state_.media_import;
    // Adds waiting items, waiting turns, active turns and the current item: 2 items, 3 waiting
    // turns, 1 active turn and a current item give 7.
    return static_cast<std::int64_t>(media.media_import_queue.size() + media.media_turn_queue.size() +
                                     media.media_active_turns.size()) +
           (media.media_import_current_item ? 1 : 0);
}

}  // namespace tindrel::ui
