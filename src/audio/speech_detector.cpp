/*
 * Measures the level of one PCM frame on a scale from 0 to 1.
 */
#include "audio/speech_detector.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "audio/pcm16.h"

namespace tindrel::audio {

double normalized_pcm_rms(PcmView frame, int sample_width_bytes) {
    if (frame.empty()) return 0.0;
    if (sample_width_bytes != 2) throw std::invalid_argument("Only 16-bit PCM RMS is supported.");
    const std::size_t count = frame.size() / 2;
    // A lone byte holds no sample, and the mean would divide by zero.
    if (count == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double sample = pcm16_at(&frame[2 * i]);
        sum += sample * sample;
    }
    // A frame of constant 16384 gives 0.5.
    return std::min(1.0, std::sqrt(sum / static_cast<double>(count)) / 32768.0);
}

}  // namespace tindrel::audio
