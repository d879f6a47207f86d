/*
 * Converts between hertz and mel, builds triangular filters on whole transform bins, and reduces
 * power spectra to log band energies and then to cepstra. mel_filterbank() places its triangles on
 * the bins from mel_edge_bins(). log_band_energies() accepts any filter matrix with one row per
 * band, so the filters built in fbank.cpp go through it too.
 */
#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "speakers/internal/voiceprint_steps.h"

namespace tindrel::speakers::internal {

namespace {

constexpr double LOWEST_MEL_HZ = 70.0;
constexpr double HIGHEST_MEL_HZ = 7600.0;

// `count` values from `first` to `last`, both included; a single value is `first`.
double evenly_spaced(double first, double last, std::size_t index, std::size_t count) {
    if (count <= 1) return first;
    // Returned directly so that rounding cannot miss the end value.
    if (index + 1 == count) return last;
    return first + static_cast<double>(index) * ((last - first) / static_cast<double>(count - 1));
}

}  // namespace

// mel_to_hz() is the exact inverse, so the constants of the two must change together; 700 Hz is
// about 781 mel.
double hz_to_mel(double hz) {
    return 2595.0 * std::log10(1.0 + hz / 700.0);
}

double mel_to_hz(double mel) {
    return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
}

// Edges never decrease but may repeat where bands are narrower than a bin. At 16 kHz with 512
// points the first is floor(513 * 70 / 16000) = 2 and the last 243.
std::vector<std::size_t> mel_edge_bins(int sample_rate, std::size_t transform_size) {
    const double rate = static_cast<double>(sample_rate);
    const double low_mel = hz_to_mel(LOWEST_MEL_HZ);
    // Low rates pull the top edge to 1 Hz below half the rate: 3999 Hz at 8 kHz.
    const double high_mel = hz_to_mel(std::min(HIGHEST_MEL_HZ, rate / 2.0 - 1.0));
    const std::size_t points = MEL_BANDS + 2;
    const double last_bin = static_cast<double>(transform_size / 2);
    std::vector<std::size_t> bins(points);
    for (std::size_t i = 0; i < points; ++i) {
        const double hz = mel_to_hz(evenly_spaced(low_mel, high_mel, i, points));
        const double bin = std::floor(static_cast<double>(transform_size + 1) * hz / rate);
        // Clamped while still a double, since converting a negative value to an unsigned type is
        // undefined.
        bins[i] = static_cast<std::size_t>(std::clamp(bin, 0.0, last_bin));
    }
    return bins;
}

FrameMatrix mel_filterbank(int sample_rate, std::size_t transform_size) {
    const auto edges = mel_edge_bins(sample_rate, transform_size);
    const std::size_t last_bin = transform_size / 2;
    FrameMatrix bank;
    bank.rows = MEL_BANDS;
    bank.columns = last_bin + 1;
    bank.values.assign(bank.rows * bank.columns, 0.0F);
    for (std::size_t band = 0; band < MEL_BANDS; ++band) {
        const std::size_t left = edges[band];
        std::size_t centre = edges[band + 1];
        std::size_t right = edges[band + 2];
        // Pushes repeated edges apart so that a narrow band still gets a bin: edges 2, 2, 2 become
        // 2, 3, 4, which puts weight 1 on bin 3.
        if (centre <= left) centre = left + 1;
        if (right <= centre) right = centre + 1;
        right = std::min(right, last_bin);
        centre = std::min(centre, right - 1);
        // A band squeezed out at the top of the spectrum keeps its zero row, and its log energy is
        // then the floor value.
        if (centre <= left || right <= centre) continue;
        const auto weights = bank.row(band);
        // Both slopes include their end values, so the peak covers two bins: edges 10, 13, 16 give
        // 0, 0.5, 1 and then 1, 0.5, 0. A rising side of one bin gets 0, a falling side of one bin
        // gets 1.
        for (std::size_t k = left; k < centre; ++k) {
            weights[k] = static_cast<float>(evenly_spaced(0.0, 1.0, k - left, centre - left));
        }
        for (std::size_t k = centre; k < right; ++k) {
            weights[k] = static_cast<float>(evenly_spaced(1.0, 0.0, k - centre, right - centre));
        }
    }
    return bank;
}

FrameMatrix log_band_energies(const FrameMatrix& power, const FrameMatrix& filterbank) {
    // Only the bins a band weighs count: the zero weights around them add nothing to its sum.
    std::vector<std::pair<std::size_t, std::size_t>> weighed(filterbank.rows);
    for (std::size_t band = 0; band < filterbank.rows; ++band) {
        const auto weights = filterbank.row(band);
        std::size_t first = 0;
        while (first < weights.size() && weights[first] == 0.0F) ++first;
        std::size_t end = weights.size();
        while (end > first && weights[end - 1] == 0.0F) --end;
        // The cap keeps the sum inside the spectrum row when the filters have more columns. An
        // all-zero band gets an empty range.
        weighed[band] = {first, std::min(end, power.columns)};
    }
    FrameMatrix energies;
    energies.rows = power.rows;
    energies.columns = filterbank.rows;
    energies.values.resize(energies.rows * energies.columns);
    for (std::size_t frame = 0; frame < power.rows; ++frame) {
        const auto spectrum = power.row(frame);
        for (std::size_t band = 0; band < filterbank.rows; ++band) {
            const auto weights = filterbank.row(band);
            double energy = 0.0;
            for (std::size_t k = weighed[band].first; k < weighed[band].second; ++k) {
                energy += double{spectrum[k]} * weights[k];
            }
            // The floor keeps the logarithm finite: a silent band gives about -23.03 instead of
            // minus infinity.
            energies.values[frame * energies.columns + band] =
                std::log(std::max(static_cast<float>(energy), 1e-10F));
        }
    }
    return energies;
}

// Coefficient 0, the plain sum of the bands, is left out, so column 0 of the result holds
// coefficient 1. No scale factor is applied: with two bands, energies 3 and 1 give 3 * 0.707 - 1 *
// 0.707 = 1.41.
FrameMatrix dct(const FrameMatrix& log_energies, std::size_t coefficients) {
    const std::size_t bands = log_energies.columns;
    // The basis, computed once for every frame: row k - 1 holds cos(pi / B (b + 0.5) k).
    std::vector<double> basis(coefficients * bands);
    for (std::size_t k = 1; k <= coefficients; ++k) {
        for (std::size_t b = 0; b < bands; ++b) {
            basis[(k - 1) * bands + b] = std::cos(std::numbers::pi / static_cast<double>(bands) *
                                                  (static_cast<double>(b) + 0.5) * static_cast<double>(k));
        }
    }
    FrameMatrix cepstra;
    cepstra.rows = log_energies.rows;
    cepstra.columns = coefficients;
    cepstra.values.resize(cepstra.rows * cepstra.columns);
    for (std::size_t frame = 0; frame < log_energies.rows; ++frame) {
        const auto energy = log_energies.row(frame);
        for (std::size_t k = 0; k < coefficients; ++k) {
            double sum = 0.0;
            // Here k counts from 0, so basis row k belongs to coefficient k + 1.
            for (std::size_t b = 0; b < bands; ++b) sum += double{energy[b]} * basis[k * bands + b];
            cepstra.values[frame * coefficients + k] = static_cast<float>(sum);
        }
    }
    return cepstra;
}

}  // namespace tindrel::speakers::internal
