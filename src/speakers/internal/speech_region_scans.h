#pragma once

// The two scans behind the speech-region search, and the merge of the detector scan's regions.

#include <cstdint>
#include <span>
#include <vector>

#include "audio/speech_detector.h"
#include "speakers/speech_regions.h"

namespace tindrel::speakers::internal {

// One pass of `detector` over every whole 30 ms frame, regions padded, short ones dropped, close
// ones merged. Errors of the detector pass through.
std::vector<SpeechRegion> find_speech_regions_with_detector(std::span<const std::uint8_t> pcm,
                                                            int sample_rate, int sample_width_bytes,
                                                            audio::SpeechDetector& detector, int start_ms);

// A region starting at most SPEECH_REGION_MERGE_GAP_MS after the previous kept one ends extends it.
std::vector<SpeechRegion> merge_speech_regions(const std::vector<SpeechRegion>& regions);

// Regions of 100 ms frames at or above max(0.003, 1.8 x the 30 % level), unpadded and unmerged.
// normalized_pcm_rms refuses a sample width other than 2 (std::invalid_argument).
std::vector<SpeechRegion> find_speech_regions_by_energy(std::span<const std::uint8_t> pcm, int sample_rate,
                                                        int sample_width_bytes);

}  // namespace tindrel::speakers::internal
