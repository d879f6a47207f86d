#pragma once

// What the analysis reads of a hand-made voiceprint's layout.

#include <cstddef>

namespace tindrel::speakers::internal {

// Values in a hand-made voiceprint.
inline constexpr std::size_t HAND_MADE_VOICEPRINT_SIZE = 64;
// Where the share of its active frames that carry a pitch lies (position 60, counted from 1), and
// its median pitch (position 61).
inline constexpr std::size_t PITCHED_SHARE_INDEX = 59;
inline constexpr std::size_t MEDIAN_PITCH_INDEX = 60;

}  // namespace tindrel::speakers::internal
