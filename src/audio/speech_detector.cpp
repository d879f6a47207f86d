#include "audio/speech_detector.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tindrel::audio {

double normalized_pcm_rms(PcmView frame, int sample_width_bytes) {
    if (frame.empty()) return 0.0;
    if (sample_width_bytes != 2) throw std::invalid_argument("Only 16-bit PCM RMS is supported.");
    const std::size_t count = frame.size() / 2;
    if (count == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(frame[2 * i]) |
                                                      static_cast<std::uint16_t>(frame[2 * i + 1]) << 8);
        sum += static_cast<double>(sample) * sample;
    }
    return std::min(1.0, std::sqrt(sum / static_cast<double>(count)) / 32768.0);
}

}  // namespace tindrel::audio
