#include "speakers/neural_voiceprint.h"

// Stands in for the neural model until it is built: every window is without a neural vector, so
// the analysis falls back to the hand-made voiceprint.

namespace tindrel::speakers {

std::vector<std::optional<core::Voiceprint>> extract_neural_voiceprints(
    const std::vector<std::span<const std::uint8_t>>& pcm_windows, int, int, int) {
    return std::vector<std::optional<core::Voiceprint>>(pcm_windows.size());
}

}  // namespace tindrel::speakers
