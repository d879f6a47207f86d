#pragma once

// Clustering turns through their windows: two groups of turns are as alike as the windows of the
// one are, on average, to the windows of the other (the mean cosine over every pair, average
// linkage), and the most alike groups are joined for as long as that mean reaches a threshold.
// Unlike the cosine of two averaged vectors, which the averaging pulls towards 1 for any two
// voices, the mean over pairs stays where single windows of two voices meet.

#include <cstdint>
#include <vector>

#include "core/records.h"

namespace tindrel::speakers::internal {

// The windows of a turn as the clustering needs them: the sum of their vectors, each scaled to
// unit length, and how many there are.
struct WindowSum {
    core::Voiceprint sum{};
    std::int64_t count = 0;

    // A window of norm 0 (or one of another length than those before it) adds nothing.
    void add(const core::Voiceprint& window);
};

// One cluster id per entry (1, 2, 3, ... in the order of first appearance). Groups are joined,
// the most alike first, while their mean window cosine is at least the threshold; entries without
// windows stay alone, and entries of different lengths never meet.
std::vector<std::int64_t> cluster_by_window_linkage(const std::vector<WindowSum>& turns, double threshold);

}  // namespace tindrel::speakers::internal
