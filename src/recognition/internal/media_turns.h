#pragma once

// The turns of an analysed media file as the analysis hands them back.

#include <filesystem>
#include <vector>

#include "core/records.h"

namespace tindrel::recognition::internal {

// One activity per turn that has a cluster, first all as not exclusive, then all again as
// exclusive, each with the built-in analysis's backend and revision.
std::vector<core::SpeakerActivity> legacy_speaker_activities(const std::vector<core::SpeakerTurn>& turns);

// The turns without their audio (released at once), each pointing into the WAV file at its place
// on the timeline minus the origin, never below 0.
void make_turn_references(std::vector<core::SpeakerTurn>& turns, const std::filesystem::path& wav, double origin);

}  // namespace tindrel::recognition::internal
