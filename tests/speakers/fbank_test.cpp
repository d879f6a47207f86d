// The speaker model's filterbank front end against a plain reference computation (a naive
// transform in double precision, filters built from their formula), and its frame-count edges.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "speakers/internal/fbank.h"
#include "test_signals.h"

namespace tindrel::speakers {
namespace {

using internal::compute_fbank;
using internal::FBANK_BANDS;

// Compares compute_fbank with reference_fbank, a slow version that trades speed for being easy to
// follow, and then probes the frame counts and extreme signals. raw_samples decodes the same PCM
// bytes for the reference, as plain integers without scaling. The reference builds its triangular
// filters with mel and hz, shapes and transforms each frame, takes the log of the band energies
// and at the end removes the mean of each band over the frames. That last step explains several
// expectations below, such as the zero features for silence.
std::vector<double> raw_samples(const core::PcmBytes& pcm) {
    std::vector<double> samples;
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
        samples.push_back(static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8)));
    }
    return samples;
}

double mel(double hz) {
    return 2595.0 * std::log10(1.0 + hz / 700.0);
}
// The inverse of mel, used to place the filter edges at equal distances on the mel scale.
double hz(double mel) {
    return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
}

// The features as the steps read, one frame and one band at a time, all in double.
std::vector<std::vector<double>> reference_fbank(const std::vector<double>& samples) {
    // At 16 kHz a frame is 400 samples (25 ms) and starts 160 samples (10 ms) after the one
    // before. A real signal in a 512-point transform has 512 / 2 + 1 = 257 distinct bins.
    constexpr std::size_t length = 400, shift = 160, size = 512, bins = 257;
    const double pi = std::numbers::pi;
    std::vector<std::vector<double>> filters(FBANK_BANDS, std::vector<double>(bins));
    for (std::size_t band = 0; band < FBANK_BANDS; ++band) {
        const auto point = [](std::size_t i) {
            // Point 0 is 20 Hz and point 81 is 8000 Hz. Band b uses points b, b + 1 and b + 2, so
            // neighbouring triangles overlap, and 80 bands need exactly the 82 points from 0 to
            // 81. Another number of bands would need another divisor.
            return hz(mel(20.0) + (mel(8000.0) - mel(20.0)) * double(i) / 81.0);
        };
        const double left = point(band), centre = point(band + 1), right = point(band + 2);
        for (std::size_t k = 0; k < bins; ++k) {
            const double f = double(k) * 16000.0 / double(size);
            // The lower of the rising and the falling side gives a triangle that is 1 at the
            // centre; outside the edges one side is negative and the result is 0. The slopes are
            // straight in hertz, not in mel. Bins lie 16000 / 512 = 31.25 Hz apart.
            filters[band][k] =
                std::max(0.0, std::min((f - left) / (centre - left), (right - f) / (right - centre)));
        }
    }
    std::vector<std::vector<double>> features;
    // A tail shorter than a full frame is dropped: n samples give 1 + (n - 400) / 160 frames,
    // rounded down, and fewer than 400 give none.
    for (std::size_t start = 0; start + length <= samples.size(); start += shift) {
        // Each frame is a copy, because frames overlap by 240 samples and the mean removal must
        // not reach the next one.
        std::vector<double> frame(samples.begin() + long(start), samples.begin() + long(start + length));
        double mean = 0.0;
        for (double x : frame) mean += x / double(length);
        for (double& x : frame) x -= mean;
        std::vector<double> shaped(length);
        for (std::size_t n = 0; n < length; ++n) {
            // Reads the previous sample from frame and writes to shaped, so the emphasis works on
            // values not yet emphasised. The first sample has no predecessor and is taken as it
            // is.
            const double emphasised = n == 0 ? frame[0] : frame[n] - 0.97 * frame[n - 1];
            shaped[n] = emphasised * (0.54 - 0.46 * std::cos(2.0 * pi * double(n) / double(length - 1)));
        }
        std::vector<double> power(bins);
        for (std::size_t k = 0; k < bins; ++k) {
            double re = 0.0, im = 0.0;
            // Summing over 400 samples while dividing by 512 in the angle is the same as padding
            // the frame with zeros.
            for (std::size_t n = 0; n < length; ++n) {
                re += shaped[n] * std::cos(2.0 * pi * double(k * n) / double(size));
                im -= shaped[n] * std::sin(2.0 * pi * double(k * n) / double(size));
            }
            power[k] = re * re + im * im;
        }
        std::vector<double> energies(FBANK_BANDS);
        for (std::size_t band = 0; band < FBANK_BANDS; ++band) {
            double energy = 0.0;
            for (std::size_t k = 0; k < bins; ++k) energy += power[k] * filters[band][k];
            // The floor keeps the log finite for a silent band: log(1e-10) is about -23.03.
            energies[band] = std::log(std::max(energy, 1e-10));
        }
        features.push_back(energies);
    }
    for (std::size_t band = 0; band < FBANK_BANDS; ++band) {
        double mean = 0.0;
        for (const auto& row : features) mean += row[band] / double(features.size());
        for (auto& row : features) row[band] -= mean;
    }
    return features;
}

TEST(Fbank, MatchesAPlainComputationOfEveryStep) {
    // A tone with noise and a DC offset, so the mean removal, the emphasis and every band matter.
    core::PcmBytes pcm = testing::joined({testing::tone(0.05, 440.0, 0.3), testing::noise(0.07, 0.2, 7)});
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
        // Halving first leaves room for the offset: the result lies between -13384 and 19383, so
        // it cannot wrap.
        const auto shifted =
            static_cast<std::int16_t>(static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8)) / 2 + 3000);
        pcm[i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(shifted) & 0xFF);
        pcm[i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(shifted) >> 8);
    }
    const auto expected = reference_fbank(raw_samples(pcm));
    const auto features = compute_fbank(pcm, 16000);
    ASSERT_TRUE(features);
    ASSERT_EQ(features->rows, expected.size());
    ASSERT_EQ(features->columns, FBANK_BANDS);
    double largest_difference = 0.0;
    double largest_value = 0.0;
    for (std::size_t r = 0; r < features->rows; ++r) {
        for (std::size_t b = 0; b < FBANK_BANDS; ++b) {
            largest_difference = std::max(largest_difference, std::abs(features->row(r)[b] - expected[r][b]));
            largest_value = std::max(largest_value, std::abs(expected[r][b]));
        }
    }
    // The features are logs, so a difference of 2e-3 is about 0.2 % in band energy.
    EXPECT_LT(largest_difference, 2e-3);
    EXPECT_GT(largest_value, 0.5);  // the comparison is not between two near-zero matrices
}

TEST(Fbank, FrameCountsFollowTheFramingAndAnOddTrailingByteIsIgnored) {
    struct Case {
        std::size_t bytes;
        std::size_t frames;  // 0: no features
    };
    const auto source = testing::noise(2.0, 0.3, 3);
    // 400 samples (800 bytes) fill one frame and 560 (1120 bytes) fill two. A single frame gives
    // no features, so the first count above zero is 2. 32000 bytes are 16000 samples: 1 + 15600 /
    // 160 is 98 after rounding down.
    for (const auto& c : {Case{0, 0}, Case{2, 0}, Case{798, 0}, Case{800, 0}, Case{1118, 0}, Case{1120, 2},
                          Case{1121, 2}, Case{1439, 2}, Case{1440, 3}, Case{32000, 98}, Case{48000, 148}}) {
        const core::PcmBytes pcm(source.begin(), source.begin() + long(c.bytes));
        const auto features = compute_fbank(pcm, 16000);
        if (c.frames == 0) {
            EXPECT_FALSE(features) << c.bytes << " bytes";
            continue;
        }
        ASSERT_TRUE(features) << c.bytes << " bytes";
        EXPECT_EQ(features->rows, c.frames) << c.bytes << " bytes";
        EXPECT_EQ(features->columns, FBANK_BANDS);
        if (c.bytes % 2 == 1) {
            const core::PcmBytes even(pcm.begin(), pcm.end() - 1);
            EXPECT_EQ(compute_fbank(even, 16000)->values, features->values) << c.bytes << " bytes";
        }
    }
}

TEST(Fbank, SilenceClippingAndExtremesGiveFiniteMeanFreeFeatures) {
    core::PcmBytes constant, square, alternating;
    for (int i = 0; i < 8000; ++i) {
        constant.insert(constant.end(), {0xFF, 0x7F});
        // The level flips after 20 samples, which makes a 400 Hz square wave at 16 kHz; the
        // alternating signal flips at each sample and so sits at 8000 Hz, the top of the band.
        const bool high = (i / 20) % 2 == 0;
        square.insert(square.end(), {std::uint8_t(high ? 0xFF : 0x00), std::uint8_t(high ? 0x7F : 0x80)});
        alternating.insert(alternating.end(),
                           {std::uint8_t(i % 2 ? 0xFF : 0x00), std::uint8_t(i % 2 ? 0x7F : 0x80)});
    }
    const auto loud_tone = testing::tone(0.5, 300.0, 4.0);  // clipped at full scale
    for (const auto& pcm : {constant, square, alternating, loud_tone}) {
        const auto features = compute_fbank(pcm, 16000);
        ASSERT_TRUE(features);
        for (std::size_t b = 0; b < FBANK_BANDS; ++b) {
            double sum = 0.0;
            for (std::size_t r = 0; r < features->rows; ++r) {
                ASSERT_TRUE(std::isfinite(features->row(r)[b]));
                sum += features->row(r)[b];
            }
            // The band means were removed, so each column must average zero up to rounding.
            EXPECT_NEAR(sum / double(features->rows), 0.0, 1e-3);
        }
    }
    // Digital silence, and a constant that the mean removal makes silence, sit on the floor in
    // every band of every frame: nothing is left once the band means are removed.
    for (const auto& pcm : {constant, testing::silence(0.5)}) {
        const auto features = compute_fbank(pcm, 16000);
        ASSERT_TRUE(features);
        // An exact comparison: with the same floor value in each frame, subtracting the mean must
        // leave precisely zero.
        EXPECT_TRUE(std::ranges::all_of(features->values, [](float v) { return v == 0.0F; }));
    }
}

}  // namespace
}  // namespace tindrel::speakers
