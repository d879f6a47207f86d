#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "speakers/internal/voiceprint_steps.h"

namespace tindrel::speakers::internal {

namespace {

constexpr double LOWEST_PITCH_HZ = 70.0;
constexpr double HIGHEST_PITCH_HZ = 350.0;
constexpr double LEAST_FRAME_ENERGY = 1e-8;
constexpr double LEAST_PITCH_STRENGTH = 0.25;
constexpr std::size_t LAGS_AT_ONCE = 16;

// Adds x[n] x[n + lag] over n from `from` up to `to` (excluded) to *sums.
void add_products(const float* x, std::size_t lag, std::size_t from, std::size_t to, double* sums) {
    double sum = *sums;
    for (std::size_t n = from; n < to; ++n) sum += double{x[n]} * x[n + lag];
    *sums = sum;
}

// The same for LAGS_AT_ONCE lags at once: lag + g into sums[g]. With SSE2 the products and sums go
// two by two through the processor's double lanes, which round every product and sum as the plain
// loop does; the sums stay in registers throughout.
void add_products_of_lag_group(const float* x, std::size_t lag, std::size_t to, double* sums) {
#if defined(__SSE2__)
    static_assert(LAGS_AT_ONCE == 16);
    __m128d s0 = _mm_loadu_pd(sums), s1 = _mm_loadu_pd(sums + 2), s2 = _mm_loadu_pd(sums + 4);
    __m128d s3 = _mm_loadu_pd(sums + 6), s4 = _mm_loadu_pd(sums + 8), s5 = _mm_loadu_pd(sums + 10);
    __m128d s6 = _mm_loadu_pd(sums + 12), s7 = _mm_loadu_pd(sums + 14);
    const auto low = [](__m128 four) { return _mm_cvtps_pd(four); };
    const auto high = [](__m128 four) { return _mm_cvtps_pd(_mm_movehl_ps(four, four)); };
    for (std::size_t n = 0; n < to; ++n) {
        const __m128d value = _mm_set1_pd(x[n]);
        const float* y = x + n + lag;
        const __m128 a = _mm_loadu_ps(y), b = _mm_loadu_ps(y + 4);
        const __m128 c = _mm_loadu_ps(y + 8), d = _mm_loadu_ps(y + 12);
        s0 = _mm_add_pd(s0, _mm_mul_pd(value, low(a)));
        s1 = _mm_add_pd(s1, _mm_mul_pd(value, high(a)));
        s2 = _mm_add_pd(s2, _mm_mul_pd(value, low(b)));
        s3 = _mm_add_pd(s3, _mm_mul_pd(value, high(b)));
        s4 = _mm_add_pd(s4, _mm_mul_pd(value, low(c)));
        s5 = _mm_add_pd(s5, _mm_mul_pd(value, high(c)));
        s6 = _mm_add_pd(s6, _mm_mul_pd(value, low(d)));
        s7 = _mm_add_pd(s7, _mm_mul_pd(value, high(d)));
    }
    _mm_storeu_pd(sums, s0);
    _mm_storeu_pd(sums + 2, s1);
    _mm_storeu_pd(sums + 4, s2);
    _mm_storeu_pd(sums + 6, s3);
    _mm_storeu_pd(sums + 8, s4);
    _mm_storeu_pd(sums + 10, s5);
    _mm_storeu_pd(sums + 12, s6);
    _mm_storeu_pd(sums + 14, s7);
#else
    for (std::size_t g = 0; g < LAGS_AT_ONCE; ++g) add_products(x, lag + g, 0, to, sums + g);
#endif
}

// r[k] = sum over n of x[n] x[n + k] for k = lag_min ... lag_max, into `correlations`. Several lags
// are summed side by side, each in the order of n: a product of two floats is exact in double, so
// every sum has the very bits that one lag after the other would give, only sooner.
void autocorrelations(std::span<const float> x, std::size_t lag_min, std::size_t lag_max,
                      std::vector<double>& correlations) {
    correlations.assign(lag_max - lag_min + 1, 0.0);
    const std::size_t size = x.size();
    for (std::size_t lag = lag_min; lag <= lag_max; lag += LAGS_AT_ONCE) {
        const std::size_t lags = std::min(LAGS_AT_ONCE, lag_max - lag + 1);
        double* sums = correlations.data() + (lag - lag_min);
        // While n + lag + lags - 1 < size every lag of the group has a product at n.
        const std::size_t shared = size > lag + lags - 1 ? size - (lag + lags - 1) : 0;
        if (lags == LAGS_AT_ONCE) {
            add_products_of_lag_group(x.data(), lag, shared, sums);
        } else {
            for (std::size_t g = 0; g < lags; ++g) add_products(x.data(), lag + g, 0, shared, sums + g);
        }
        for (std::size_t g = 0; g < lags; ++g) {
            if (lag + g < size) add_products(x.data(), lag + g, shared, size - (lag + g), sums + g);
        }
    }
}

}  // namespace

PitchTrack estimate_pitch(const FrameSpans& frames, std::span<const float> window, int sample_rate) {
    PitchTrack track;
    if (frames.rows() == 0 || frames.length == 0 || sample_rate <= 0) return track;
    const std::size_t lag_min = std::max<std::size_t>(
        1, static_cast<std::size_t>(static_cast<double>(sample_rate) / HIGHEST_PITCH_HZ));
    const std::size_t lag_max = std::min<std::size_t>(
        frames.length - 1, static_cast<std::size_t>(static_cast<double>(sample_rate) / LOWEST_PITCH_HZ));
    if (lag_max <= lag_min) return track;
    std::vector<float> x(frames.length);
    std::vector<double> correlations;
    for (std::size_t r = 0; r < frames.rows(); ++r) {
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
        autocorrelations(x, lag_min, lag_max, correlations);
        double best = 0.0;
        std::size_t best_lag = 0;
        for (std::size_t lag = lag_min; lag <= lag_max; ++lag) {
            const double correlation = correlations[lag - lag_min];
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

PitchTrack estimate_pitch(const FrameMatrix& frames, std::span<const float> window, int sample_rate) {
    return estimate_pitch(spans_of(frames), window, sample_rate);
}

}  // namespace tindrel::speakers::internal
