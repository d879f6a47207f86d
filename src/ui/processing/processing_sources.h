#pragma once

// What the processing pipeline drains and whom it hands model-load traffic to: the event queues
// of the current transcription and media import services, the model download service and the
// model load. The window implements it over whoever holds those services; the pipeline never
// holds a service itself.

#include <vector>

#include "core/records.h"
#include "recognition/recognition_jobs.h"

namespace tindrel::ui {

class ProcessingSources {
public:
    virtual ~ProcessingSources() = default;
    // Polls the model download service and handles what it reports.
    virtual void drain_model_download_events() = 0;
    // Every waiting event of each service, in queue order; empty without a service. Either may
    // raise; the pipeline logs it and still drains the other.
    virtual std::vector<recognition::RecognitionEvent> drain_transcription_events() = 0;
    virtual std::vector<recognition::RecognitionEvent> drain_media_import_events() = 0;
    // A model-load progress record, which carries no job id.
    virtual void handle_model_load_progress(const core::ModelLoadProgress& progress) = 0;
    // While a recognition model loads the processing bar shows that load.
    virtual bool model_load_running() const = 0;
};

}  // namespace tindrel::ui
