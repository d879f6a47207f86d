/*
 * Plans in two passes, first collecting start times and then turning each into a span cut off at
 * the region's end, and counts windows by building that same plan, so count and spans agree.
 */
#include "speakers/internal/voice_windows.h"

#include <algorithm>

namespace tindrel::speakers::internal {

namespace {

// Absorbs the error of adding the step again and again.
constexpr double FIT_TOLERANCE_SECONDS = 1e-9;

}  // namespace

std::vector<WindowSpan> voice_windows(double region_start, double region_end,
                                      const WindowPlanSettings& settings) {
    const double duration = region_end - region_start;
    // Written as a negation so that a NaN bound, like an empty or reversed region, gives no
    // windows.
    if (!(duration > 0.0)) return {};
    std::vector<double> starts;
    if (duration < settings.window_seconds) {
        starts.push_back(region_start);
    } else {
        double start = region_start;
        while (start + settings.window_seconds <= region_end + FIT_TOLERANCE_SECONDS) {
            starts.push_back(start);
            // A step that does not advance would never end the plan.
            if (!(settings.step_seconds > 0.0)) break;
            start += settings.step_seconds;
        }
        // From 0 to 4 with windows of 1.5 and steps of 1, the starts are 0, 1 and 2; the last
        // window ends at 3.5, so one more starts at 2.5, overlapping it.
        if (!starts.empty() && starts.back() + settings.window_seconds < region_end) {
            starts.push_back(std::max(region_start, region_end - settings.window_seconds));
        }
    }
    std::vector<WindowSpan> windows;
    windows.reserve(starts.size());
    for (double start : starts) {
        // Cuts a region shorter than a window, and an end the tolerance let past the region.
        const double end = std::min(region_end, start + settings.window_seconds);
        if (end - start >= settings.min_window_seconds) windows.push_back({start, end});
    }
    return windows;
}

std::size_t voice_window_count(double region_start, double region_end, const WindowPlanSettings& settings) {
    return voice_windows(region_start, region_end, settings).size();
}

}  // namespace tindrel::speakers::internal
