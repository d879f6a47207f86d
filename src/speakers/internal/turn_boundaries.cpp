/*
 * Walks one region's windows in time order and turns changes of cluster id into consecutive
 * stretches. A differing cluster is first held as pending; once it meets the settings, the cut
 * closes the current stretch and makes the pending cluster the current one.
 */
#include "speakers/internal/turn_boundaries.h"

#include <algorithm>
#include <optional>

namespace tindrel::speakers::internal {

std::vector<TurnBoundary> turn_boundaries(const std::vector<VoiceWindow>& windows, double region_start,
                                          double region_end, const TurnBoundarySettings& settings) {
    if (windows.empty()) return {};
    std::vector<TurnBoundary> boundaries;
    std::int64_t current_cluster = windows.front().cluster_id;
    double current_start = region_start;
    std::optional<std::int64_t> pending_cluster;
    int pending_count = 0;
    double pending_start = 0.0;
    double pending_end = 0.0;
    const auto cut = [&] {
        // The lower clamp keeps stretches in order: with the last cut at 5.0, a pending start of
        // 3.8 and an offset of 1.0, 4.8 is raised to 5.0.
        const double boundary =
            std::min(region_end, std::max(current_start, pending_start + settings.boundary_offset_seconds));
        boundaries.push_back({current_start, boundary, current_cluster});
        current_cluster = *pending_cluster;
        current_start = boundary;
        pending_cluster.reset();
    };
    for (std::size_t i = 1; i < windows.size(); ++i) {
        const VoiceWindow& window = windows[i];
        if (window.cluster_id == current_cluster) {
            const bool lone = settings.lone_window_keeps_change && pending_cluster && i + 1 < windows.size() &&
                              windows[i + 1].cluster_id == *pending_cluster;
            if (!lone) pending_cluster.reset();
            continue;
        }
        // An empty pending id differs from every cluster id, so this also starts the count afresh
        // after a cut or reset.
        if (window.cluster_id != pending_cluster) {
            pending_cluster = window.cluster_id;
            pending_count = 1;
            pending_start = window.started_at;
        } else {
            ++pending_count;
        }
        pending_end = window.ended_at;
        if (pending_count >= settings.change_debounce_windows &&
            window.ended_at - pending_start >= settings.change_confirm_seconds) {
            cut();
        }
    }
    // The count is deliberately not tested here.
    if (settings.pending_change_cuts_at_region_end && pending_cluster &&
        pending_end - pending_start >= settings.change_confirm_seconds) {
        cut();
    }
    boundaries.push_back({current_start, region_end, current_cluster});
    return boundaries;
}

}  // namespace tindrel::speakers::internal
