/*
 * Checks how 16-bit PCM becomes a 64-value voiceprint, from the inside out. The first tests feed
 * small computed inputs to single steps (framing, mel filters, cosine transform, statistics,
 * pitch) and compare them with numbers worked out by hand. The next run the steps together as
 * internal::voiceprint_features and demand the same bits however the signal is chunked or split
 * into pieces. The last go through extract_voiceprint, which gives an empty optional for audio
 * that does not qualify. Signals come from the generators in test_signals.h, and the tests share
 * no state.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "speakers/internal/voiceprint_steps.h"
#include "speakers/voiceprint.h"
#include "test_signals.h"

namespace tindrel::speakers {
namespace {

using testing::joined;
using testing::noise;
using testing::silence;
using testing::speak;
using testing::tone;

// Reads each sample low byte first and scales it to [-1, 1): bytes 0x00 0x80 form 0x8000, which
// the cast to int16_t turns into -32768, so -1.0. An odd last byte is left out, as i + 1 must lie
// inside the buffer.
std::vector<float> as_floats(const core::PcmBytes& pcm) {
    std::vector<float> samples;
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
        samples.push_back(static_cast<float>(static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8))) /
                          32768.0F);
    }
    return samples;
}

// What every returned voiceprint is: 64 finite values of 6 decimals, mean-free, of unit length.
void expect_well_formed(const core::Voiceprint& voiceprint) {
    // A failed ASSERT leaves only this helper; the calling test goes on, already marked as failed.
    ASSERT_EQ(voiceprint.size(), 64U);
    double sum = 0.0;
    double squares = 0.0;
    for (const double value : voiceprint) {
        ASSERT_TRUE(std::isfinite(value));
        EXPECT_NEAR(value * 1e6, std::nearbyint(value * 1e6), 1e-6) << value;
        sum += value;
        squares += value * value;
    }
    // Rounding to 6 decimals moves a value by at most 5e-7, so 64 values that summed to zero
    // before it can be off by 64 times that, 3.2e-5.
    EXPECT_NEAR(sum, 0.0, 64 * 5e-7);
    EXPECT_NEAR(std::sqrt(squares), 1.0, 1e-5);
}

TEST(VoiceprintSteps, FrameGeometryFollowsTheSampleRate) {
    struct Case {
        int rate;
        std::size_t frame, hop, transform;
    };
    // The frames fit 25 ms and the hops 10 ms with the fraction dropped: at 22050 Hz, 551.25 gives
    // 551 and 220.5 gives 220. At 8000 Hz 25 ms would be only 200 samples, yet the frame is 256.
    // The transform is the smallest power of two that holds the frame, so 551 needs 1024 and 256
    // fits exactly.
    for (const auto& c : {Case{16000, 400, 160, 512}, Case{8000, 256, 80, 256}, Case{48000, 1200, 480, 2048},
                          Case{22050, 551, 220, 1024}}) {
        const auto geometry = internal::frame_geometry(c.rate);
        EXPECT_EQ(geometry.frame_length, c.frame) << c.rate;
        EXPECT_EQ(geometry.hop, c.hop) << c.rate;
        EXPECT_EQ(geometry.transform_size, c.transform) << c.rate;
    }
}

TEST(VoiceprintSteps, FramesDropTheTailAndKeepOnlyMarkedFrames) {
    std::vector<float> signal(1000);
    // Each sample holds its own index, so the first value of a row tells where in the signal its
    // frame began.
    std::iota(signal.begin(), signal.end(), 0.0F);
    const auto frames = internal::frame_audio(signal, 400, 160);
    ASSERT_EQ(frames.rows, 4U) << "1 + (1000 - 400) // 160";
    // The fourth frame starts at 3 * 160 and ends at sample 879; samples 880 to 999 fill no whole
    // frame and are dropped.
    EXPECT_EQ(frames.row(3)[0], 480.0F);
    EXPECT_EQ(frames.row(3)[399], 879.0F);
    // One flag per frame, not per sample. Kept frames are packed without gaps: row 0 is frame 1,
    // from sample 160, and row 1 is frame 3, from sample 480.
    const std::vector<bool> keep = {false, true, false, true};
    const auto kept = internal::frame_audio(signal, 400, 160, &keep);
    ASSERT_EQ(kept.rows, 2U);
    EXPECT_EQ(kept.row(0)[0], 160.0F);
    EXPECT_EQ(kept.row(1)[0], 480.0F);
    EXPECT_EQ(internal::frame_audio(std::span(signal).first(399), 400, 160).rows, 0U);
}

TEST(VoiceprintSteps, MelEdgesAndTrianglesAtSixteenKilohertz) {
    // 30 bands need 32 edges: band b rises from edge b to edge b + 1 and falls to edge b + 2, so
    // neighbouring bands overlap.
    const std::vector<std::size_t> expected = {2,   4,   6,   8,   11,  13,  16,  19,  23,  26, 30,
                                               34,  39,  44,  49,  55,  61,  68,  75,  83,  92, 101,
                                               110, 121, 133, 145, 158, 173, 188, 205, 224, 243};
    EXPECT_EQ(internal::mel_edge_bins(16000, 512), expected);

    const auto bank = internal::mel_filterbank(16000, 512);
    ASSERT_EQ(bank.rows, 30U);
    // A real transform of 512 points has 512 / 2 + 1 bins.
    ASSERT_EQ(bank.columns, 257U);
    for (std::size_t band = 0; band < 30; ++band) {
        const auto weights = bank.row(band);
        const std::size_t left = expected[band];
        const std::size_t right = expected[band + 2];
        int ones = 0;
        for (std::size_t k = 0; k < weights.size(); ++k) {
            // The right edge itself is outside the triangle; the falling side already reaches 0
            // one bin before it.
            if (k < left || k >= right) {
                EXPECT_EQ(weights[k], 0.0F) << band << " " << k;
            }
            ones += weights[k] == 1.0F ? 1 : 0;
        }
        EXPECT_EQ(weights[left], 0.0F) << band;
        // The rising side ends at 1 on the bin before the centre and the falling side starts at 1
        // on the centre, so the peak is two bins wide.
        EXPECT_EQ(ones, 2) << band;
    }
    // The first triangle: bins 2 and 5 at 0, 3 and 4 at 1.
    EXPECT_EQ(bank.row(0)[3], 1.0F);
    EXPECT_EQ(bank.row(0)[4], 1.0F);
    EXPECT_EQ(bank.row(0)[5], 0.0F);
    // Band 9 (edges 23, 26, 30): rising 0, 1/2, 1; falling 1, 2/3, 1/3, 0.
    EXPECT_FLOAT_EQ(bank.row(8)[24], 0.5F);
    // Row 8 falls over bins 26 to 29, four bins in three equal steps, so bin 27 is one step down
    // from 1.
    EXPECT_FLOAT_EQ(bank.row(8)[27], 2.0F / 3.0F);
    EXPECT_FLOAT_EQ(bank.row(8)[28], 1.0F / 3.0F);
}

TEST(VoiceprintSteps, EightKilohertzUsesItsOwnRangeAndLastBand) {
    // At 700 Hz the mel formula 2595 * log10(1 + hz / 700) reduces to log10(2), which pins both of
    // its constants.
    EXPECT_NEAR(internal::hz_to_mel(700.0), 2595.0 * std::log10(2.0), 1e-9);
    EXPECT_NEAR(internal::mel_to_hz(internal::hz_to_mel(3999.0)), 3999.0, 1e-9);
    const auto edges = internal::mel_edge_bins(8000, 256);
    ASSERT_EQ(edges.size(), 32U);
    EXPECT_EQ(edges.front(), 2U) << "floor(257 x 70 / 8000)";
    // 128 is the last of the 129 bins a 256-point transform has, so the top edge still lies inside
    // the filterbank. At 16000 Hz the range stops at 7600 Hz; here half the sample rate is lower
    // than that and limits it instead.
    EXPECT_EQ(edges.back(), 128U) << "floor(257 x 3999 / 8000)";
    EXPECT_DOUBLE_EQ(internal::voice_bands(8000).back().low_hz, 3500.0);
    EXPECT_DOUBLE_EQ(internal::voice_bands(8000).back().high_hz, 4000.0);
    EXPECT_DOUBLE_EQ(internal::voice_bands(16000).back().high_hz, 7600.0);
    EXPECT_EQ(internal::mel_filterbank(8000, 256).columns, 129U);

    const auto voiceprint = extract_voiceprint(joined({tone(1.5, 150.0, 0.3, 8000)}), 8000);
    ASSERT_TRUE(voiceprint);
    expect_well_formed(*voiceprint);
}

TEST(VoiceprintSteps, CepstraAreTheUnnormalisedCosineTransform) {
    // Row 0 stays flat at 2.5; the loop overwrites row 1 with the cosine of order 3, which should
    // answer in one coefficient alone.
    internal::FrameMatrix energies{.rows = 2, .columns = 30, .values = std::vector<float>(60, 2.5F)};
    for (std::size_t b = 0; b < 30; ++b) {
        energies.values[30 + b] = static_cast<float>(std::cos(std::numbers::pi / 30.0 * (b + 0.5) * 3.0));
    }
    const auto cepstra = internal::dct(energies);
    ASSERT_EQ(cepstra.columns, 13U);
    for (std::size_t k = 0; k < 13; ++k) {
        EXPECT_NEAR(cepstra.row(0)[k], 0.0, 1e-5) << "a flat spectrum has only c0, which is dropped";
        // Column 0 holds c1, as c0 is dropped, so order 3 lands in column 2. The squared cosine
        // summed over 30 bands gives 30 / 2 = 15; a normalised transform would give another
        // number.
        EXPECT_NEAR(cepstra.row(1)[k], k == 2 ? 15.0 : 0.0, 1e-5) << "c" << k + 1;
    }
}

TEST(VoiceprintSteps, PercentilesInterpolateAndStatisticsArePopulationOnes) {
    // The input need not be sorted. Over 1, 2, 3, 4 the 30th percentile lies at position 0.30 * 3
    // = 0.9, between 1 and 2, hence 1.9; the 95th lies at 2.85, hence 3.85.
    EXPECT_DOUBLE_EQ(internal::percentile({4, 1, 3, 2}, 30), 1.9);
    EXPECT_DOUBLE_EQ(internal::percentile({4, 1, 3, 2}, 95), 3.85);
    EXPECT_DOUBLE_EQ(internal::percentile({7}, 95), 7.0);
    const std::vector<double> values = {1, 2, 3, 4};
    EXPECT_DOUBLE_EQ(internal::mean_std(values).mean, 2.5);
    // The squared deviations sum to 5 and are divided by the count of 4, not by 3.
    EXPECT_DOUBLE_EQ(internal::mean_std(values).std, std::sqrt(1.25));
    EXPECT_EQ(internal::round_to_places(0.1234565, 6), 0.123456) << "0.1234565 lies just below the half";
    EXPECT_EQ(internal::round_to_places(0.0000125, 5), 0.00001);
}

TEST(VoiceprintPitch, WindowedSinesPeakAtTheTaperedLag) {
    struct Case {
        double hz;
        std::size_t lag;
        double strength;
    };
    const auto window = internal::hann_window(400);
    // A 100 Hz tone repeats every 160 samples, but the window's taper weakens the autocorrelation
    // as the lag grows and pulls the peak in to 151, so the pitch reads about 106 Hz. At 200 Hz
    // the shift is only from 80 to 79. A strength of 0.0 here means that it is not checked.
    for (const auto& c : {Case{100.0, 151, 0.39}, Case{200.0, 79, 0.0}}) {
        const auto frames = internal::frame_audio(as_floats(tone(0.5, c.hz, 0.5)), 400, 160);
        const auto track = internal::estimate_pitch(frames, window, 16000);
        ASSERT_EQ(track.pitch_hz.size(), frames.rows) << c.hz << " Hz: every frame carries a pitch";
        for (std::size_t i = 0; i < frames.rows; ++i) {
            EXPECT_DOUBLE_EQ(track.pitch_hz[i], 16000.0 / static_cast<double>(c.lag)) << c.hz;
            if (c.strength > 0) {
                EXPECT_NEAR(track.strength[i], c.strength, 0.01) << c.hz;
            }
        }
    }
    // Silent frames carry none, and a lag range that is empty finds none.
    EXPECT_TRUE(internal::estimate_pitch(internal::frame_audio(std::vector<float>(800, 0.0F), 400, 160),
                                         window, 16000)
                    .pitch_hz.empty());
    // This tone is not silent: at 300 Hz with frames of two samples, no lag is left to search.
    EXPECT_TRUE(internal::estimate_pitch(internal::frame_audio(as_floats(tone(0.1, 100.0, 0.5, 300)), 2, 1),
                                         internal::hann_window(2), 300)
                    .pitch_hz.empty());
}

TEST(VoiceprintFeatures, PitchPositionsOfAToneAndOfNoise) {
    const auto sine = internal::voiceprint_features(tone(1.5, 100.0, 0.5), 16000);
    ASSERT_TRUE(sine);
    ASSERT_EQ(sine->size(), 64U);
    EXPECT_FLOAT_EQ((*sine)[59], 1.0F) << "every active frame carries a pitch";
    // Position 60 is the pitch in octaves from 180 Hz. It follows the lag of 151 rather than the
    // true 100 Hz, which gives about -0.76.
    EXPECT_NEAR((*sine)[60], std::log2(16000.0 / 151.0 / 180.0), 1e-6);
    EXPECT_NEAR((*sine)[61], 0.0, 1e-6) << "one pitch throughout";
    EXPECT_NEAR((*sine)[62], 0.39, 0.01);
    EXPECT_NEAR((*sine)[63], 0.0, 1e-3);

    // Noise seldom looks periodic; its power sits far higher than the tone's.
    const auto hiss = internal::voiceprint_features(noise(1.5, 0.3), 16000);
    ASSERT_TRUE(hiss);
    EXPECT_LT((*hiss)[59], 0.05);
    EXPECT_GT((*hiss)[39], 5 * (*sine)[39]) << "spectral centroid";
}

// The bits of every feature, folded into one number (FNV-1a).
std::uint64_t digest(const std::vector<float>& features) {
    // Each step takes in the whole 32-bit pattern of a float rather than one byte, so the result
    // cannot be compared with a bytewise FNV-1a. The order of the features counts, and a change in
    // the last bit of one float changes the digest.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const float feature : features) {
        hash = (hash ^ std::bit_cast<std::uint32_t>(feature)) * 1099511628211ULL;
    }
    return hash;
}

TEST(VoiceprintFeatures, SameBitsAsOverOneFloatCopyOfTheWholeSignal) {
    // The digests were taken when the features were computed over one float copy of the whole
    // signal; now the signal is made into floats a chunk of frames at a time. The long signal
    // spans several chunks; its quiet noise and silences leave gaps between the frames the gate
    // keeps, so chunks and kept stretches start mid-signal. Any chunk size gives the same bits.
    struct Case {
        std::string what;
        core::PcmBytes pcm;
        std::uint64_t digest;
    };
    const std::vector<Case> cases = {
        {"1.5 seconds of tones and noise",
         joined({tone(0.6, 180.0, 0.4), noise(0.5, 0.1, 5), tone(0.4, 120.0, 0.5)}), 13575318842957048850ULL},
        {"94 seconds of tones and noise with silences",
         joined({silence(0.43), tone(20.0, 140.0, 0.3), silence(1.3), noise(15.0, 0.05, 7), silence(0.37),
                 tone(25.0, 210.0, 0.2), silence(2.0), noise(20.0, 0.2, 3), tone(10.0, 95.0, 0.6)}),
         16733480713808569780ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto features = internal::voiceprint_features(c.pcm, 16000);
        ASSERT_TRUE(features);
        EXPECT_EQ(digest(*features), c.digest);
        // The 94 seconds make about 9,400 frames, so 64 and 192 cut them into many chunks, while
        // 2^40 exceeds any frame count here and takes the signal as one chunk.
        for (const std::size_t frames_per_chunk : {std::size_t{64}, std::size_t{192}, std::size_t{1} << 40}) {
            EXPECT_EQ(internal::voiceprint_features(c.pcm, 16000, frames_per_chunk), features) << frames_per_chunk;
        }
    }
}

TEST(VoiceprintFeatures, SameBitsOverPiecesAsOverThePiecesJoined) {
    // A join's voiceprint reads the stretches of a longer buffer and the runs of silence it is
    // made of where they lie; it must be the voiceprint of those bytes put together.
    const core::PcmBytes speech = joined({tone(3.0, 140.0, 0.3), noise(2.0, 0.05, 7), tone(4.0, 210.0, 0.2)});
    const core::PcmBytes zeros(70000, 0);
    // The pieces in the cases are views into speech and zeros, so both buffers must outlive them.
    const std::span<const std::uint8_t> all(speech);
    struct Case {
        std::string what;
        PcmPieces pieces;
    };
    // The cuts fall on even byte offsets, so no sample is split between pieces. The one-sample
    // pieces at bytes 800 and 1120 are samples 400 and 560, the first ones past the end of frames
    // 0 and 1. The last case adds up to 25,598 bytes, or 12,799 samples, a length at which
    // extract_voiceprint gives nothing.
    const std::vector<Case> cases = {
        {"one piece", {all}},
        {"stretches with silence between",
         {all.subspan(0, 64000), std::span<const std::uint8_t>(zeros).first(48000), all.subspan(64000, 2),
          all.subspan(64002, 100000), std::span<const std::uint8_t>(zeros), all.subspan(164002)}},
        {"pieces of one sample at the frame edges",
         {all.subspan(0, 800), all.subspan(800, 2), all.subspan(802, 318), all.subspan(1120, 2),
          all.subspan(1122)}},
        {"empty pieces and an odd last byte", {{}, all.subspan(0, 100000), {}, all.subspan(100000, 123457)}},
        {"too little audio", {all.subspan(0, 20000), {}, all.subspan(30000, 5598)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core::PcmBytes together;
        for (const auto piece : c.pieces) together.insert(together.end(), piece.begin(), piece.end());
        const auto expected = internal::voiceprint_features(together, 16000);
        EXPECT_EQ(internal::voiceprint_features(c.pieces, 16000), expected);
        // Chunks of 64 frames put chunk borders and piece borders at different places, so a chunk
        // may begin or end inside a piece.
        EXPECT_EQ(internal::voiceprint_features(c.pieces, 16000, 64), expected);
        EXPECT_EQ(extract_voiceprint_of_pieces(c.pieces, 16000), extract_voiceprint(together, 16000));
    }
}

TEST(Voiceprint, AbsentForAudioThatDoesNotQualify) {
    const auto loud = noise(2.0, 0.3);
    struct Case {
        std::string what;
        core::PcmBytes pcm;
        int width = 2;
    };
    // The DC case is two seconds of the constant sample 0x1010, or 4112, so neither its length nor
    // its raw level of about 0.125 is what rules it out. The noise between silences shows that
    // total length is not enough either: 6.7 seconds hold just 0.7 of sound. The last two cases
    // reuse the loud noise, so the sample width alone makes the difference.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"one byte", {0x7F}},
        {"12,799 samples", core::PcmBytes(loud.begin(), loud.begin() + 2 * 12799)},
        {"pure DC", core::PcmBytes(64000, 0x10)},
        {"digital silence", silence(3.0)},
        {"below the RMS floor", noise(3.0, 0.003)},
        {"0.7 s of noise inside six seconds of silence",
         joined({silence(3.0), noise(0.7, 0.3), silence(3.0)})},
        {"8-bit samples", loud, 1},
        {"32-bit samples", loud, 4},
    };
    for (const auto& c : cases) EXPECT_FALSE(extract_voiceprint(c.pcm, 16000, c.width)) << c.what;
    EXPECT_FALSE(extract_voiceprint(loud, 0)) << "no sample rate";
}

TEST(Voiceprint, WellFormedForAudioThatQualifies) {
    struct Case {
        std::string what;
        core::PcmBytes pcm;
    };
    // One second of noise between the silences qualifies where 0.7 seconds did not, so the two
    // tests bracket the limit on active audio. The steady tone, whose pitch and strength barely
    // vary, must still give finite values.
    const std::vector<Case> cases = {
        {"one second of noise", noise(1.0, 0.3)},
        {"a steady tone", tone(1.5, 100.0, 0.5)},
        {"a clipped tone", tone(1.5, 220.0, 4.0)},
        {"1.0 s of noise inside six seconds of silence",
         joined({silence(3.0), noise(1.0, 0.3), silence(3.0)})},
        {"an odd trailing byte", joined({noise(1.0, 0.3), {0x01}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto voiceprint = extract_voiceprint(c.pcm, 16000);
        ASSERT_TRUE(voiceprint);
        expect_well_formed(*voiceprint);
    }
}

TEST(Voiceprint, SameResultFromThreadsAtOnce) {
    const auto pcm = noise(2.0, 0.3, 7);
    const auto serial = extract_voiceprint(pcm, 16000);
    ASSERT_TRUE(serial);
    // Sized before the threads start and not resized after, as each thread holds a reference to
    // its own element.
    std::vector<std::optional<core::Voiceprint>> results(6);
    {
        // The jthreads join when this block ends, so the results are complete before they are
        // compared; without the block they would be read while still being written.
        std::vector<std::jthread> threads;
        for (auto& result : results) {
            threads.emplace_back(core::logged_thread(
                "voiceprint", [&pcm, &result] { result = extract_voiceprint(pcm, 16000); }));
        }
    }
    for (const auto& result : results) EXPECT_EQ(result, serial);
}

TEST(Voiceprint, TellsTwoSyntheticVoicesApart) {
    const std::string first = "Please send me the figures for the second quarter before Friday.";
    const std::string second = "We should meet again next week and go through the open questions.";
    const testing::Voice low{"en+m3", 35};
    const testing::Voice high{"en+f4", 75};
    const auto low_first = extract_voiceprint(speak(first, low), 16000);
    const auto low_second = extract_voiceprint(speak(second, low), 16000);
    const auto high_first = extract_voiceprint(speak(first, high), 16000);
    const auto high_second = extract_voiceprint(speak(second, high), 16000);
    ASSERT_TRUE(low_first && low_second && high_first && high_second);
    const double same_low = cosine_similarity(*low_first, *low_second);
    const double same_high = cosine_similarity(*high_first, *high_second);
    // Each voice speaks two different sentences, so its own pair is alike through the voice and
    // not the words. The first pair here shares its sentence and must still score lower. The
    // scores are compared with each other, not with a fixed threshold.
    for (const double across :
         {cosine_similarity(*low_first, *high_first), cosine_similarity(*low_first, *high_second),
          cosine_similarity(*low_second, *high_first)}) {
        EXPECT_LT(across, same_low);
        EXPECT_LT(across, same_high);
    }
}

}  // namespace
}  // namespace tindrel::speakers
