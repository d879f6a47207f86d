#pragma once

// Telling two groups of hand-made windows apart by their pitch. One voice at another pitch and
// speed shares nearly all of the hand-made vector with the first: its cepstra and spectral shape
// are alike, and the windows of the two meet at cosines that one voice's own windows reach too.
// What sets it apart is how its pitch reads, two of the 64 values that a cosine over all of them
// all but ignores: the median pitch (position 61) and the share of active frames that carry a
// pitch at all (position 60). A low voice whose pitch the estimate reads an octave off in some
// sentences moves the median as far, but not the share, so both must be apart.

#include <cstddef>
#include <cstdint>

#include "core/records.h"
#include "speakers/internal/window_linkage.h"

namespace tindrel::speakers::internal {

// The groups' mean median-pitch values (of unit windows) differ by at least this, and by at least
// this many of their pooled standard deviations.
inline constexpr double MEDIAN_PITCH_APART = 0.15;
inline constexpr double MEDIAN_PITCH_SEPARATION = 3.0;
// Their mean shares of pitched frames (of unit windows) differ by at least this, and by at least
// this many pooled standard deviations. Parts of one low voice whose median pitch lay 0.25 apart
// were at most 0.01 and 0.6 deviations apart in this share; the same voice at two pitches and
// speeds 0.036 to 0.06, and 0.9 to 1.8 deviations.
inline constexpr double PITCHED_SHARE_APART = 0.03;
inline constexpr double PITCHED_SHARE_SEPARATION = 0.75;
// Fewer windows than this on either side tell too little of a voice's pitch.
inline constexpr std::int64_t PITCH_LEAST_WINDOWS = 3;

// Groups whose mean median-pitch values lie at most this far apart, and whose mean shares of
// pitched frames at most this far, read alike in pitch. Parts of one low voice that the cosine
// left apart (0.87 between them, below HAND_MADE_RECLUSTER_THRESHOLD) lay 0.03 and 0.002 apart;
// two different voices of the evaluation recordings at least 0.05 apart in the share.
inline constexpr double MEDIAN_PITCH_ALIKE = 0.05;
inline constexpr double PITCHED_SHARE_ALIKE = 0.01;
// The least mean window cosine at which groups that read alike in pitch are still one voice.
inline constexpr double PITCH_ALIKE_THRESHOLD = 0.86;

// Two groups whose windows meet below CLOSE_LIKENESS are this close in how they sound: whether
// they are one voice is told by their pitch (pitches_near): the means of their median pitches
// within MEDIAN_PITCH_NEAR pooled standard deviations, and of their shares of pitched frames
// within PITCHED_SHARE_NEAR. The two halves of one low voice met at 0.883-0.885, their median
// pitches 0.8-1.2 deviations apart and their shares 0.7-1.5; a high voice met the later half of
// a low one at 0.896, 2.5 deviations apart in median pitch; a male and a female voice near in
// median pitch lay more than 3 deviations apart in share.
inline constexpr double CLOSE_LIKENESS = 0.9;
inline constexpr double MEDIAN_PITCH_NEAR = 1.5;
inline constexpr double PITCHED_SHARE_NEAR = 2.0;

// Both are groups of hand-made windows with enough windows (PITCH_LEAST_WINDOWS) to tell their
// pitch.
bool pitch_readable(const WindowSum& left, const WindowSum& right);

// The mean of one value over a group's unit windows.
double mean_of(const WindowSum& windows, std::size_t index);

// The standard deviation of the median pitch over a group's unit windows.
double median_pitch_deviation(const WindowSum& windows);

// Whether two groups of hand-made windows read alike in pitch: both means lie close (and each
// group has at least PITCH_LEAST_WINDOWS windows).
bool pitches_alike(const WindowSum& left, const WindowSum& right);

// How far the pitch of one hand-made window (scaled to unit length) reads from a group's: the sum
// over the median pitch and the share of pitched frames of the squared differences from the
// group's means, each in the group's standard deviations (no less than PITCH_LEAST_DEVIATION).
inline constexpr double PITCH_LEAST_DEVIATION = 0.01;
double pitch_distance(const WindowSum& group, const core::Voiceprint& unit_window);

// How far the share of pitched frames of one hand-made window (scaled to unit length) reads from
// a group's: the squared difference from the group's mean in its standard deviations (no less
// than PITCH_LEAST_DEVIATION).
double share_distance(const WindowSum& group, const core::Voiceprint& unit_window);

// Whether the median pitch of one hand-made window (scaled to unit length), heard in a voice
// `own` apart in pitch from `other`, is a stray read that tells nothing of which of the two it is:
// it lies beyond the mean of the one of them whose median pitch spreads less, on the far side from
// the other, by more than that spread. The pitch search of a low voice whose true pitch lies near
// the bottom of its range finds that pitch in some windows and a peak near its shortest lag in
// others, so its windows read on either side of a steadier higher voice's; that voice's own
// windows seldom read that far out.
inline constexpr double STRAY_PITCH_DEVIATIONS = 1.5;
bool stray_pitch_read(const WindowSum& own, const WindowSum& other, const core::Voiceprint& unit_window);

// Whether two groups of hand-made windows lie near in pitch: both readable (pitch_readable), the
// means of their median pitches within MEDIAN_PITCH_NEAR pooled standard deviations and of their
// shares of pitched frames within PITCHED_SHARE_NEAR.
bool pitches_near(const WindowSum& left, const WindowSum& right);

// Whether two groups of hand-made (64-value) windows lie so far apart in how their pitch reads
// that they are two voices, whatever their cosine.
bool pitches_apart(const WindowSum& left, const WindowSum& right);

}  // namespace tindrel::speakers::internal
