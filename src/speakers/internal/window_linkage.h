#pragma once

// Clustering turns through their windows: two groups of turns are as alike as the windows of the
// one are, on average, to the windows of the other (the mean cosine over every pair, average
// linkage), and the most alike groups are joined for as long as that mean reaches a threshold.
// Unlike the cosine of two averaged vectors, which the averaging pulls towards 1 for any two
// voices, the mean over pairs stays where single windows of two voices meet. Groups of hand-made
// windows may also be kept apart by their pitch, which the cosine hardly sees.

#include <cstdint>
#include <vector>

#include "core/records.h"

namespace tindrel::speakers::internal {

// The windows of a turn as the clustering needs them: the sum of their vectors, each scaled to
// unit length, and how many there are; for hand-made windows also the sums of the squares of
// their scaled pitched-frame shares and median pitches.
struct WindowSum {
    core::Voiceprint sum{};
    std::int64_t count = 0;
    double pitched_share_squares = 0.0;
    double median_pitch_squares = 0.0;

    // A window of norm 0 (or one of another length than those before it) adds nothing.
    void add(const core::Voiceprint& window);
    // Both groups' windows.
    void add(const WindowSum& windows);
};

// The mean cosine between the group's windows and the vector; -1.0 when it has no windows or
// they are of another length.
double mean_cosine(const WindowSum& windows, const core::Voiceprint& vector);

// The mean cosine over every pair of a window of the one group and a window of the other; -1.0
// when either has no windows or they are of different lengths.
double mean_likeness(const WindowSum& left, const WindowSum& right);

// Whether two groups of hand-made windows that lie clearly apart in pitch (pitches_apart) may
// still be joined. never_joined also joins, once the cosine has done its part, the groups left
// that read alike in pitch (pitches_alike) down to PITCH_ALIKE_THRESHOLD.
// close_told_by_pitch does what never_joined does, and groups whose windows meet below
// CLOSE_LIKENESS join only when they lie near in pitch (pitches_near), as far down as
// PITCH_ALIKE_THRESHOLD when they do.
enum class PitchApart { joinable, never_joined, close_told_by_pitch };

// One cluster id per entry (1, 2, 3, ... in the order of first appearance). Groups are joined,
// the most alike first, while their mean window cosine is at least the threshold (and, with
// PitchApart::never_joined, their pitches are not apart; then groups alike in pitch are joined
// while it reaches PITCH_ALIKE_THRESHOLD; with PitchApart::close_told_by_pitch, also as
// that enum says); entries without windows stay alone, and entries of
// different lengths never meet.
std::vector<std::int64_t> cluster_by_window_linkage(const std::vector<WindowSum>& turns, double threshold,
                                                    PitchApart pitch_apart = PitchApart::joinable);

}  // namespace tindrel::speakers::internal
