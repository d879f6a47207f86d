/*
 * Compares groups of unit windows by two of their values, median pitch and pitched share. Means
 * and variances come from the running sums, squares and count in each WindowSum, so the windows
 * themselves are not needed. The tests between two groups first ask whether both are readable and
 * answer false if not; the measures of a single window against a group leave that to the caller,
 * as they divide by the group's count.
 */
#include "speakers/internal/voice_pitch.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "speakers/internal/hand_made_layout.h"

namespace tindrel::speakers::internal {

namespace {

// One value of a group's unit windows: its mean and its population variance.
struct Spread {
    double mean = 0.0;
    double variance = 0.0;
};

// `squares` must be the sum of squares of the same value that `index` selects. Windows of 0.2 and
// 0.4 give sum 0.6 and squares 0.20, so mean 0.3 and variance 0.10 - 0.09 = 0.01.
Spread spread(const WindowSum& windows, std::size_t index, double squares) {
    const auto count = static_cast<double>(windows.count);
    const double mean = windows.sum[index] / count;
    // Rounding can take the difference slightly below 0 for nearly equal windows; without the
    // floor its square root would not be a number.
    return {mean, std::max(0.0, squares / count - mean * mean)};
}

// The means lie at least `least` apart and at least `deviations` pooled standard deviations.
bool means_apart(const Spread& left, const Spread& right, double least, double deviations) {
    const double difference = std::abs(left.mean - right.mean);
    // Variances of 0.01 and 0.03 pool to a deviation of about 0.14. With no variance on either
    // side, `least` alone decides.
    return difference >= least && difference >= deviations * std::sqrt((left.variance + right.variance) / 2.0);
}

// The squared difference of one value of the window from the group's mean, in the group's
// standard deviations (no less than PITCH_LEAST_DEVIATION).
double scaled_difference(const WindowSum& group, const core::Voiceprint& unit_window, std::size_t index) {
    const Spread values = spread(group, index,
                                 index == MEDIAN_PITCH_INDEX ? group.median_pitch_squares : group.pitched_share_squares);
    // The floor keeps a group of nearly identical windows from dividing by almost 0 and making
    // every other window look far away.
    const double deviation = std::max(PITCH_LEAST_DEVIATION, std::sqrt(values.variance));
    const double difference = (unit_window[index] - values.mean) / deviation;
    return difference * difference;
}

}  // namespace

// The size test also guards the indexing of `sum` in the tests that call this first.
bool pitch_readable(const WindowSum& left, const WindowSum& right) {
    return left.sum.size() == HAND_MADE_VOICEPRINT_SIZE && right.sum.size() == HAND_MADE_VOICEPRINT_SIZE &&
           left.count >= PITCH_LEAST_WINDOWS && right.count >= PITCH_LEAST_WINDOWS;
}

double mean_of(const WindowSum& windows, std::size_t index) {
    return windows.sum[index] / static_cast<double>(windows.count);
}

double median_pitch_deviation(const WindowSum& windows) {
    return std::sqrt(spread(windows, MEDIAN_PITCH_INDEX, windows.median_pitch_squares).variance);
}

// Uses fixed distances between the means and ignores the spread, unlike pitches_near; both values
// have to agree.
bool pitches_alike(const WindowSum& left, const WindowSum& right) {
    if (!pitch_readable(left, right)) return false;
    return std::abs(mean_of(left, MEDIAN_PITCH_INDEX) - mean_of(right, MEDIAN_PITCH_INDEX)) <= MEDIAN_PITCH_ALIKE &&
           std::abs(mean_of(left, PITCHED_SHARE_INDEX) - mean_of(right, PITCHED_SHARE_INDEX)) <= PITCHED_SHARE_ALIKE;
}

// A sum of squares, so a window 1 deviation off in pitch and 2 in share is at 5, not 3.
double pitch_distance(const WindowSum& group, const core::Voiceprint& unit_window) {
    return scaled_difference(group, unit_window, MEDIAN_PITCH_INDEX) +
           scaled_difference(group, unit_window, PITCHED_SHARE_INDEX);
}

double share_distance(const WindowSum& group, const core::Voiceprint& unit_window) {
    return scaled_difference(group, unit_window, PITCHED_SHARE_INDEX);
}

// Tells whether the window's median pitch lies too far out on the side of the steadier group that
// faces away from the other one. The steadier group sets the scale because its deviation is the
// smaller; on a tie that is `other`.
bool stray_pitch_read(const WindowSum& own, const WindowSum& other, const core::Voiceprint& unit_window) {
    const bool own_steadier = median_pitch_deviation(own) < median_pitch_deviation(other);
    const WindowSum& steadier = own_steadier ? own : other;
    const double steadier_mean = mean_of(steadier, MEDIAN_PITCH_INDEX);
    const double other_mean = mean_of(own_steadier ? other : own, MEDIAN_PITCH_INDEX);
    // The sign makes the side facing away positive. With means of 0.30 (steadier) and 0.20, a
    // window at 0.36 lies 0.06 beyond, while one at 0.24 gives -0.06 and cannot be stray however
    // far it goes.
    const double beyond = (unit_window[MEDIAN_PITCH_INDEX] - steadier_mean) * (steadier_mean > other_mean ? 1.0 : -1.0);
    return beyond > STRAY_PITCH_DEVIATIONS * median_pitch_deviation(steadier);
}

// Not the opposite of pitches_apart: a pair can fail both, for instance when it is unreadable or
// differs clearly in only one of the two values.
bool pitches_near(const WindowSum& left, const WindowSum& right) {
    if (!pitch_readable(left, right)) return false;
    const auto near = [](const Spread& a, const Spread& b, double deviations) {
        return std::abs(a.mean - b.mean) <= deviations * std::sqrt((a.variance + b.variance) / 2.0);
    };
    return near(spread(left, MEDIAN_PITCH_INDEX, left.median_pitch_squares),
                spread(right, MEDIAN_PITCH_INDEX, right.median_pitch_squares), MEDIAN_PITCH_NEAR) &&
           near(spread(left, PITCHED_SHARE_INDEX, left.pitched_share_squares),
                spread(right, PITCHED_SHARE_INDEX, right.pitched_share_squares), PITCHED_SHARE_NEAR);
}

// Both values have to be apart, each by a fixed distance and by its spread, so a clear difference
// in pitch alone is not enough.
bool pitches_apart(const WindowSum& left, const WindowSum& right) {
    if (!pitch_readable(left, right)) return false;
    return means_apart(spread(left, MEDIAN_PITCH_INDEX, left.median_pitch_squares),
                       spread(right, MEDIAN_PITCH_INDEX, right.median_pitch_squares), MEDIAN_PITCH_APART,
                       MEDIAN_PITCH_SEPARATION) &&
           means_apart(spread(left, PITCHED_SHARE_INDEX, left.pitched_share_squares),
                       spread(right, PITCHED_SHARE_INDEX, right.pitched_share_squares), PITCHED_SHARE_APART,
                       PITCHED_SHARE_SEPARATION);
}

}  // namespace tindrel::speakers::internal
