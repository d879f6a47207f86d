#pragma once

// What the processing pipeline drains and whom it asks about a job's other records: the model load
// controller's services and download, and the window's state for the job records until the live
// and import controllers hold those themselves.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/processing/job_owners.h"
#include "ui/processing/processing_sources.h"
#include "ui/window_state.h"

namespace tindrel::ui {
class LiveController;
class MediaImportController;
class ModelLoadController;
}

namespace tindrel::ui {

class WindowJobSources : public ProcessingSources, public JobOwners {
public:
    WindowJobSources(WindowState& state, ModelLoadController& model_load) : state_(state), model_load_(model_load) {}
    // The live jobs' records are the live controller's, made after the pipeline.
    void set_live_controller(LiveController* live) { live_ = live; }
    // The import bar is the import controller's, made after the pipeline too.
    void set_import_controller(MediaImportController* import) { import_ = import; }

    // ProcessingSources.
    void drain_model_download_events() override;
    std::vector<recognition::RecognitionEvent> drain_transcription_events() override;
    std::vector<recognition::RecognitionEvent> drain_media_import_events() override;
    void handle_model_load_progress(const core::ModelLoadProgress& progress) override;
    bool model_load_running() const override { return state_.model_load.model_loading; }

    // JobOwners.
    bool has_import_item(const std::string& job_id) const override;
    std::optional<std::int64_t> count_saved_turn(const std::string& job_id) override;
    std::function<void()> release_job(const std::string& job_id, bool complete_envelope) override;
    void show_import_progress(const core::ProcessingProgress& progress) override;
    std::int64_t import_queue_count() const override;
    int import_worker_limit() const override { return state_.media_import.media_import_adaptive_limit; }
    int import_target_workers() const override { return state_.media_import.media_import_max_inflight_turns; }

private:
    WindowState& state_;
    ModelLoadController& model_load_;
    LiveController* live_ = nullptr;
    MediaImportController* import_ = nullptr;
};

}  // namespace tindrel::ui
