// Where a region's turns are cut when its windows are sparse, as hand-made windows of continuous
// speech are: a voice that speaks last in a region may leave a single window there.

#include "speakers/internal/turn_boundaries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tindrel::speakers::internal {
namespace {

struct Window {
    double start;
    std::int64_t cluster;
};

std::vector<VoiceWindow> windows_of(const std::vector<Window>& windows, double length) {
    std::vector<VoiceWindow> result;
    for (const Window& window : windows) result.push_back({window.start, window.start + length, {}, window.cluster});
    return result;
}

// The cuts of a region from 0 to `region_end` as the hand-made analysis makes them (two windows
// over 1.2 s to cut, half a second into the first), with or without its two rules.
std::vector<TurnBoundary> cuts(const std::vector<VoiceWindow>& windows, double region_end, bool cuts_at_end,
                               bool lone_window_keeps_change) {
    const TurnBoundarySettings settings{.change_debounce_windows = 2,
                                        .change_confirm_seconds = 1.2,
                                        .boundary_offset_seconds = 0.5,
                                        .pending_change_cuts_at_region_end = cuts_at_end,
                                        .lone_window_keeps_change = lone_window_keeps_change};
    return turn_boundaries(windows, 0.0, region_end, settings);
}

TEST(TurnBoundaries, AChangeStillPendingAtTheRegionsEndCutsOnlyWhenAskedAndLongEnough) {
    const struct {
        std::string name;
        std::vector<Window> windows;
        double window_seconds;
        bool cuts_at_end;
        std::vector<TurnBoundary> expected;
    } cases[] = {
        {"one window of a new voice last in the region", {{0.0, 1}, {0.5, 1}, {3.0, 2}}, 1.5, true,
         {{0.0, 3.5, 1}, {3.5, 5.0, 2}}},
        {"the same without the rule", {{0.0, 1}, {0.5, 1}, {3.0, 2}}, 1.5, false, {{0.0, 5.0, 1}}},
        {"a stray window the first voice follows", {{0.0, 1}, {2.0, 2}, {3.5, 1}}, 1.5, true, {{0.0, 5.0, 1}}},
        {"a last window shorter than the confirmation", {{0.0, 1}, {0.5, 1}, {4.0, 2}}, 1.0, true,
         {{0.0, 5.0, 1}}},
        {"two windows of a new voice cut as always", {{0.0, 1}, {1.0, 2}, {1.5, 2}, {3.5, 2}}, 1.5, false,
         {{0.0, 1.5, 1}, {1.5, 5.0, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cuts(windows_of(c.windows, c.window_seconds), 5.0, c.cuts_at_end, false), c.expected);
    }
}

TEST(TurnBoundaries, ALoneWindowOfTheVoiceBeforeKeepsAChangePendingOnlyWhenAsked) {
    const struct {
        std::string name;
        std::vector<Window> windows;
        bool lone_window_keeps_change;
        std::vector<TurnBoundary> expected;
    } cases[] = {
        {"a lone window between two of the new voice", {{0.0, 1}, {0.5, 1}, {2.0, 2}, {2.5, 1}, {3.0, 2}, {3.5, 2}},
         true, {{0.0, 2.5, 1}, {2.5, 8.0, 2}}},
        {"the same without the rule: the change waits", {{0.0, 1}, {0.5, 1}, {2.0, 2}, {2.5, 1}, {3.0, 2}, {3.5, 2}},
         false, {{0.0, 3.5, 1}, {3.5, 8.0, 2}}},
        {"two windows of the voice before end the change", {{0.0, 1}, {2.0, 2}, {2.5, 1}, {3.0, 1}, {3.5, 2}, {6.0, 1}},
         true, {{0.0, 8.0, 1}}},
        {"a lone window of the new voice changes nothing", {{0.0, 1}, {0.5, 2}, {1.0, 1}, {1.5, 1}}, true,
         {{0.0, 8.0, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cuts(windows_of(c.windows, 1.5), 8.0, false, c.lone_window_keeps_change), c.expected);
    }
}

}  // namespace
}  // namespace tindrel::speakers::internal
