#pragma once

// Where the analysis windows of one speech region lie.

#include <cstddef>
#include <vector>

namespace tindrel::speakers::internal {

// Seconds from the start of the analysed buffer.
struct WindowSpan {
    double start = 0.0;
    double end = 0.0;
    bool operator==(const WindowSpan&) const = default;
};

struct WindowPlanSettings {
    double window_seconds = 0.0;
    double step_seconds = 0.0;
    double min_window_seconds = 0.0;
};

// Windows of window_seconds every step_seconds from the region's start while they fit, then one
// more ending at the region's end when the last one falls short of it; a region shorter than a
// window is one window over the whole region. Windows shorter than min_window_seconds are left
// out, so a region under that has none.
std::vector<WindowSpan> voice_windows(double region_start, double region_end,
                                      const WindowPlanSettings& settings);

std::size_t voice_window_count(double region_start, double region_end, const WindowPlanSettings& settings);

}  // namespace tindrel::speakers::internal
