#pragma once

// Speakers of a recording read from all its hand-made windows at once, so a change of voice
// inside a speech region (a pause too short to end the region) cuts a turn, and early windows of
// a voice are not left in the cluster an online pass gave them before that voice had one.

#include <vector>

#include "speakers/internal/hand_made_layout.h"
#include "speakers/speaker_turn_analyzer.h"

namespace tindrel::speakers::internal {

// Gives every window of the recording (all its regions, in time order) a cluster id of the whole recording
// (1, 2, 3, ...). The windows are first grouped by what sets them apart from the recording's average window:
// the average of the unit vectors is taken off each, and groups are joined while the mean cosine of what is
// left reaches WINDOW_CONTRAST_THRESHOLD. That mean is near 0 for any two parts of one voice, so these groups
// are only a fine start; they are then joined as turns are, while the mean cosine over every pair of their
// windows reaches HAND_MADE_RECLUSTER_THRESHOLD and their pitches are not apart (pitches_apart), then those
// alike in pitch down to PITCH_ALIKE_THRESHOLD; where two of the voices lie apart in pitch, each of their
// windows finally goes with the one its own pitch reads closer to, and so does each window of a voice that
// is only a blend of two such voices (windows hearing both, which meet both and spread over both in pitch;
// the ids are then numbered again from 1 in the order they first appear). Windows are
// left as they are unless all of them are hand-made (64 values) and there are two or more; returns whether
// they were relabelled.
bool relabel_hand_made_windows(const std::vector<VoiceWindow*>& windows);

// Joins voices (the cluster ids relabel_hand_made_windows gave) whose windows of one kind meet as
// one voice's do. partial[k] tells whether window k was read with part of it silenced, which
// makes it read a little unlike a whole window of the same voice, so that one voice could be
// split along that line. Two voices are joined when, within either kind (at least
// PITCH_LEAST_WINDOWS windows of it on each side), their mean window cosine reaches
// HAND_MADE_RECLUSTER_THRESHOLD and their pitches are not apart (pitches_apart). The ids are
// numbered again from 1 in the order they first appear.
void join_voices_alike_within_kinds(const std::vector<VoiceWindow*>& windows,
                                    const std::vector<bool>& partial);

// Where two voices lie apart in pitch (pitches_apart), a window whose median pitch is a stray read
// (stray_pitch_read: beyond the steadier voice, on the far side from the other) goes to the one
// of the two its share of pitched frames reads closer to (share_distance). Each voice's pitch is
// read from its well-pitched windows only (those that carry at least half its mean share of
// pitched frames), so stray reads left in a voice cannot pull the two together. Returns, per
// window, whether it moved. Nothing moves unless all windows are hand-made.
std::vector<bool> move_stray_pitch_reads(const std::vector<VoiceWindow*>& windows);

// The voices relabel_hand_made_windows gave (its cluster ids), told apart again by pitch once
// they are known. A voice may hold two voices apart in pitch: one voice at two pitches and speeds,
// or the part of a voice whose pitch reads differently later in the recording grouped with
// another, meet at cosines that one voice's own windows reach. Such a voice's windows are parted
// in two by their median pitch and share of pitched frames; when the parts lie apart in pitch
// (pitches_apart) and each holds at least a tenth of all the windows, each part joins the other
// voice, not apart from it in pitch, that its windows meet best at a mean cosine of at least
// PITCH_ALIKE_THRESHOLD (or stays a voice of its own), and the windows move by pitch as
// relabel_hand_made_windows moves them (at most three voices are split). The windows that moved
// may leave voices alike in pitch (pitches_alike) that the grouping kept apart: those are joined,
// the most alike first, while their mean window cosine reaches PITCH_ALIKE_THRESHOLD. Last, a
// voice of under a tenth of the windows whose windows carry almost no pitched frames (a low voice
// whose pitch the search misses in some sentences) goes to the voice of at least a tenth that its
// windows meet best. The ids are then numbered again from 1 in the order they first appear.
// Nothing changes unless all windows are hand-made.
void part_and_join_voices_by_pitch(const std::vector<VoiceWindow*>& windows);

}  // namespace tindrel::speakers::internal
