#pragma once

// The filterbank front end of the speaker model: per 25 ms frame (10 ms apart) of raw 16-bit
// samples, the log energies of 80 mel bands, each band's mean over the window removed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "speakers/internal/voiceprint_steps.h"

namespace tindrel::speakers::internal {

inline constexpr std::size_t FBANK_BANDS = 80;

// The frames x 80 features of one window of little-endian signed 16-bit PCM (a trailing odd byte
// is ignored), in 32-bit floats: samples in their raw range (no scaling); per frame its mean
// removed, pre-emphasis 0.97 inside the frame and a symmetric Hamming window; the power spectrum
// of the zero-padded real transform; 80 triangular mel filters from 20 Hz to half the rate; the
// natural logarithm of the band energies floored at 1e-10; per band the mean over all frames
// subtracted. Absent for fewer than two frames (under 560 samples at 16 kHz). The window and the
// filters are built once per sample rate (the filters in double, stored as float).
std::optional<FrameMatrix> compute_fbank(std::span<const std::uint8_t> pcm, int sample_rate);

}  // namespace tindrel::speakers::internal
