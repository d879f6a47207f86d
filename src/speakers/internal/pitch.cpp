#include <cmath>

#include "speakers/internal/voiceprint_steps.h"

namespace tindrel::speakers::internal {

namespace {

constexpr double LOWEST_PITCH_HZ = 70.0;
constexpr double HIGHEST_PITCH_HZ = 350.0;
constexpr double LEAST_FRAME_ENERGY = 1e-8;
constexpr double LEAST_PITCH_STRENGTH = 0.25;

}  // namespace

PitchTrack estimate_pitch(const FrameMatrix& frames, std::span<const float> window, int sample_rate) {
    PitchTrack track;
    if (frames.rows == 0 || frames.columns == 0 || sample_rate <= 0) return track;
    const std::size_t lag_min = std::max<std::size_t>(
        1, static_cast<std::size_t>(static_cast<double>(sample_rate) / HIGHEST_PITCH_HZ));
    const std::size_t lag_max = std::min<std::size_t>(
        frames.columns - 1, static_cast<std::size_t>(static_cast<double>(sample_rate) / LOWEST_PITCH_HZ));
    if (lag_max <= lag_min) return track;
    std::vector<float> x(frames.columns);
    for (std::size_t r = 0; r < frames.rows; ++r) {
        const auto frame = frames.row(r);
        double sum = 0.0;
        for (const float value : frame) sum += value;
        const float mean = static_cast<float>(sum / static_cast<double>(frame.size()));
        double energy = 0.0;
        for (std::size_t n = 0; n < frame.size(); ++n) {
            x[n] = (frame[n] - mean) * window[n];
            energy += double{x[n]} * x[n];
        }
        if (energy <= LEAST_FRAME_ENERGY) continue;
        // r[0] is the energy; only the lags of the search range are needed beyond it.
        double best = 0.0;
        std::size_t best_lag = 0;
        for (std::size_t lag = lag_min; lag <= lag_max; ++lag) {
            double correlation = 0.0;
            for (std::size_t n = 0; n + lag < x.size(); ++n) correlation += double{x[n]} * x[n + lag];
            if (best_lag == 0 || correlation > best) {
                best = correlation;
                best_lag = lag;
            }
        }
        const double strength = best / (energy + 1e-8);
        if (strength < LEAST_PITCH_STRENGTH) continue;
        track.pitch_hz.push_back(static_cast<double>(sample_rate) / static_cast<double>(best_lag));
        track.strength.push_back(strength);
    }
    return track;
}

}  // namespace tindrel::speakers::internal
