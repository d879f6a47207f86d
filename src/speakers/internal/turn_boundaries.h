#pragma once

// Where the speaker changes within one speech region, read from its clustered windows.

#include <cstdint>
#include <vector>

#include "speakers/speaker_turn_analyzer.h"

namespace tindrel::speakers::internal {

// Seconds from the start of the analysed buffer, and the online cluster speaking there.
struct TurnBoundary {
    double start = 0.0;
    double end = 0.0;
    std::int64_t cluster_id = 0;
    bool operator==(const TurnBoundary&) const = default;
};

struct TurnBoundarySettings {
    // Windows of one new cluster, not interrupted by another new cluster, needed to cut.
    int change_debounce_windows = 1;
    // From the first of them to the end of the last.
    double change_confirm_seconds = 0.0;
    // How far after the start of the first of them the cut lies.
    double boundary_offset_seconds = 0.0;
    // A change still pending at the region's end cuts too when its windows reach from the first
    // to the end of the last over change_confirm_seconds, however few they are.
    bool pending_change_cuts_at_region_end = false;
    // A single window of the current cluster between two of the pending one keeps the change
    // pending (a window whose pitch read an octave off went back to the voice before).
    bool lone_window_keeps_change = false;
};

// Consecutive stretches covering the region from its start to its end (a stretch may be empty
// when a cut falls on the stretch's start). A window of the current cluster forgets a pending
// change, so a single stray window never cuts a turn (unless, with
// pending_change_cuts_at_region_end, it is long enough and no window of the current cluster follows
// it in the region; or, with lone_window_keeps_change, it is alone between two windows of the
// pending cluster). Windows in time order, at least one.
std::vector<TurnBoundary> turn_boundaries(const std::vector<VoiceWindow>& windows, double region_start,
                                          double region_end, const TurnBoundarySettings& settings);

}  // namespace tindrel::speakers::internal
