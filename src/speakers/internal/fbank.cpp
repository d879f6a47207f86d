/*
 * Turns a window of PCM into mean-free log mel features. compute_fbank() derives the frame sizes
 * from the sample rate, rejects input that is too short, then passes one matrix from step to step:
 * framing, centring and pre-emphasis, power spectra, band energies, band means. The window and
 * filters come from a per-rate cache shared by all threads, and the spectrum size must match the
 * one its filters were built for, so both use fbank_geometry().
 */
#include "speakers/internal/fbank.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

#include "audio/pcm16.h"
#include "core/numbers.h"

namespace tindrel::speakers::internal {

namespace {

constexpr double FRAME_SECONDS = 0.025;
constexpr double SHIFT_SECONDS = 0.010;
constexpr float PRE_EMPHASIS = 0.97F;
constexpr double LOWEST_FILTER_HZ = 20.0;
constexpr double LEAST_FILTER_SPAN_HZ = 1e-8;

struct FbankGeometry {
    std::size_t frame_length = 0;
    std::size_t shift = 0;
    std::size_t transform_size = 1;
};

// At 16 kHz this gives frames of 400 samples, a shift of 160 and a transform of 512, the first
// power of two that holds a frame. A negative rate counts as 0 and yields zero lengths, which
// compute_fbank() rejects.
FbankGeometry fbank_geometry(int sample_rate) {
    FbankGeometry geometry;
    const double rate = static_cast<double>(std::max(sample_rate, 0));
    geometry.frame_length = static_cast<std::size_t>(core::round_half_even(rate * FRAME_SECONDS));
    geometry.shift = static_cast<std::size_t>(core::round_half_even(rate * SHIFT_SECONDS));
    while (geometry.transform_size < geometry.frame_length) geometry.transform_size *= 2;
    return geometry;
}

std::vector<float> symmetric_hamming(std::size_t length) {
    std::vector<float> window(length, 1.0F);
    // A single point would divide by length - 1 = 0 below.
    if (length < 2) return window;
    for (std::size_t n = 0; n < length; ++n) {
        window[n] =
            static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                                      static_cast<double>(length - 1)));
    }
    return window;
}

// The 80 bands need 82 edges, evenly spaced in mel: band b rises from edge b to b + 1 and falls to
// b + 2, so each band overlaps its neighbours.
FrameMatrix build_filters(int sample_rate, std::size_t transform_size) {
    const double rate = static_cast<double>(sample_rate);
    const std::size_t bins = transform_size / 2 + 1;
    const std::size_t points = FBANK_BANDS + 2;
    const double low_mel = hz_to_mel(LOWEST_FILTER_HZ);
    const double high_mel = hz_to_mel(rate / 2.0);
    const double mel_step = (high_mel - low_mel) / static_cast<double>(points - 1);
    std::vector<double> edges_hz(points);
    for (std::size_t i = 0; i < points; ++i) {
        // The last edge is set directly, so accumulated rounding cannot move it off half the rate.
        const double mel = i + 1 == points ? high_mel : low_mel + static_cast<double>(i) * mel_step;
        edges_hz[i] = mel_to_hz(mel);
    }
    FrameMatrix filters;
    filters.rows = FBANK_BANDS;
    filters.columns = bins;
    filters.values.resize(filters.rows * filters.columns);
    for (std::size_t band = 0; band < FBANK_BANDS; ++band) {
        const double left = edges_hz[band];
        const double centre = edges_hz[band + 1];
        const double right = edges_hz[band + 2];
        // Keeps the divisions below defined if two edges coincide.
        const double rising = std::max(centre - left, LEAST_FILTER_SPAN_HZ);
        const double falling = std::max(right - centre, LEAST_FILTER_SPAN_HZ);
        const auto weights = filters.row(band);
        // Weights follow the exact bin frequency, not edges rounded to bins. At 16 kHz with 512
        // points the bins lie 31.25 Hz apart and band 0 spans about 20, 42.5 and 65.7 Hz, so bin 1
        // weighs about 0.50, bin 2 about 0.14 and the others 0.
        for (std::size_t k = 0; k < bins; ++k) {
            const double f = static_cast<double>(k) * rate / static_cast<double>(transform_size);
            weights[k] =
                static_cast<float>(std::max(0.0, std::min((f - left) / rising, (right - f) / falling)));
        }
    }
    return filters;
}

// The per-rate tables, built once each and never freed (callers keep references).
struct FbankTables {
    std::vector<float> window;
    FrameMatrix filters;
};

const FbankTables& fbank_tables(int sample_rate) {
    static std::mutex mutex;
    static auto* tables = new std::map<int, std::unique_ptr<const FbankTables>>();
    // Held during the build as well, so two threads asking for the same new rate do not both build
    // it. Later reads need no lock, because an entry is const and its address stays fixed when the
    // map grows.
    const std::lock_guard lock(mutex);
    auto& entry = (*tables)[sample_rate];
    if (!entry) {
        const auto geometry = fbank_geometry(sample_rate);
        entry = std::make_unique<const FbankTables>(FbankTables{
            symmetric_hamming(geometry.frame_length), build_filters(sample_rate, geometry.transform_size)});
    }
    return *entry;
}

std::vector<float> raw_samples(std::span<const std::uint8_t> pcm) {
    std::vector<float> samples(pcm.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(audio::pcm16_at(pcm.data() + 2 * i));
    return samples;
}

// Mean removal, then pre-emphasis from the values before emphasis (walked backwards in place).
void centre_and_emphasise(FrameMatrix& frames) {
    for (std::size_t r = 0; r < frames.rows; ++r) {
        const auto frame = frames.row(r);
        double sum = 0.0;
        for (const float value : frame) sum += value;
        const auto mean = static_cast<float>(sum / static_cast<double>(frame.size()));
        for (float& value : frame) value -= mean;
        // The first sample has no predecessor and stays as it is: 10, -10 becomes 10, -19.7. The
        // start index needs a frame that is not empty, which compute_fbank() ensures.
        for (std::size_t n = frame.size() - 1; n > 0; --n) frame[n] -= PRE_EMPHASIS * frame[n - 1];
    }
}

// A change of volume adds the same constant to every log energy above the floor, so removing the
// band means cancels it. Needs at least one row.
void subtract_band_means(FrameMatrix& features) {
    std::vector<double> sums(features.columns, 0.0);
    for (std::size_t r = 0; r < features.rows; ++r) {
        const auto row = features.row(r);
        for (std::size_t b = 0; b < row.size(); ++b) sums[b] += row[b];
    }
    std::vector<float> means(features.columns);
    for (std::size_t b = 0; b < means.size(); ++b) {
        means[b] = static_cast<float>(sums[b] / static_cast<double>(features.rows));
    }
    for (std::size_t r = 0; r < features.rows; ++r) {
        const auto row = features.row(r);
        for (std::size_t b = 0; b < row.size(); ++b) row[b] -= means[b];
    }
}

}  // namespace

std::optional<FrameMatrix> compute_fbank(std::span<const std::uint8_t> pcm, int sample_rate) {
    const auto geometry = fbank_geometry(sample_rate);
    const std::size_t samples = pcm.size() / 2;
    // Must come before the frame count below, whose unsigned subtraction would wrap for short
    // input and whose division needs a shift above zero.
    if (geometry.frame_length == 0 || geometry.shift == 0 || samples < geometry.frame_length)
        return std::nullopt;
    // At 16 kHz, 560 samples give 1 + 160 / 160 = 2 frames, while 559 give 1. With a single frame,
    // subtracting the band means would leave only zeros.
    if (1 + (samples - geometry.frame_length) / geometry.shift < 2) return std::nullopt;
    const auto& tables = fbank_tables(sample_rate);
    FrameMatrix frames = frame_audio(raw_samples(pcm), geometry.frame_length, geometry.shift);
    centre_and_emphasise(frames);
    const FrameMatrix power = power_spectra(frames, tables.window, geometry.transform_size, 0.0F);
    FrameMatrix features = log_band_energies(power, tables.filters);
    subtract_band_means(features);
    return features;
}

}  // namespace tindrel::speakers::internal
