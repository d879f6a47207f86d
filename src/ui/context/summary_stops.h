#pragma once

// The Stop button's way into the summary operations, without holding their controller.

namespace tindrel::ui {

class SummaryStops {
public:
    virtual ~SummaryStops() = default;
    // Stops the summary job that runs; nothing without one.
    virtual void request_stop_summary() = 0;
    // Stops the summary-model download that runs; nothing without one.
    virtual void request_stop_summary_model_download() = 0;
};

}  // namespace tindrel::ui
