/*
 * Feeds PcmFrameNormalizer made-up tones, noise and constant levels and checks the 16 kHz mono
 * int16 frames it returns. Small helpers turn sample values into little-endian bytes and back;
 * normalised() sends a whole stream through feed() and a padded flush(), with joined() checking
 * the frame size on the way. At equal rates the expected samples are known exactly and are
 * compared one by one. Resampled output is judged by frame counts, by a fitted sine and by whether
 * a constant level is kept.
 */
#include "audio/pcm_frame_normalizer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace tindrel::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Format = PcmSampleFormat;

// Low byte first, whatever the host's byte order: -2 is 0xFFFE and becomes FE FF. Values outside
// int16 wrap, so the 32768 that noise() can give at full amplitude becomes -32768.
Bytes int16_bytes(const std::vector<int>& samples) {
    Bytes bytes;
    for (int s : samples) {
        const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
        bytes.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return bytes;
}

// Writes the IEEE bit pattern from the lowest byte up: 1.0f is 0x3F800000 and becomes 00 00 80 3F.
// NaN and infinities go through as they are, which the clipping test needs.
Bytes float32_bytes(const std::vector<float>& samples) {
    Bytes bytes;
    for (float s : samples) {
        const auto bits = std::bit_cast<std::uint32_t>(s);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    return bytes;
}

// The reverse of int16_bytes(): FE FF is put together as 0xFFFE and read as -2 by the cast to
// int16. An odd byte at the end is ignored.
std::vector<int> samples_of(const Bytes& bytes) {
    std::vector<int> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i]) |
                                               static_cast<std::uint16_t>(bytes[2 * i + 1]) << 8);
    }
    return samples;
}

Bytes joined(const std::vector<core::PcmBytes>& frames) {
    Bytes all;
    for (const auto& frame : frames) {
        // 30 ms at 16 kHz is 480 samples of 2 bytes. This is an EXPECT because gtest's ASSERT
        // macros need a function that returns void.
        EXPECT_EQ(frame.size(), 960u);
        all.insert(all.end(), frame.begin(), frame.end());
    }
    return all;
}

// Sample 0 is at phase zero, the same origin that fit_sine() uses. The amplitude is a share of
// full scale, so callers scale it for int16 themselves.
std::vector<double> tone(double frequency, int rate, std::size_t count, double amplitude) {
    std::vector<double> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate);
    }
    return samples;
}

// The same seed gives the same samples on each run, so a failure can be repeated. The unsigned
// arithmetic wraps by design.
std::vector<int> noise(std::size_t count, std::uint32_t seed, int amplitude = 20000) {
    std::vector<int> samples(count);
    std::uint32_t state = seed * 2654435761u + 7u;
    for (auto& s : samples) {
        state = state * 1664525u + 1013904223u;
        // Drops the low 8 bits, which repeat after short periods in a generator of this kind. With
        // amplitude 20000 the remainder is 0 to 40000, and the result -20000 to 20000.
        s = static_cast<int>(state >> 8) % (2 * amplitude + 1) - amplitude;
    }
    return samples;
}

// Everything the normaliser gives for `input` fed in pieces of the given sizes (cycled), with a
// padded flush at the end.
Bytes normalised(PcmFrameNormalizer normalizer, const Bytes& input, const std::vector<std::size_t>& pieces) {
    // The normaliser came in by value, so this run finishes its own copy and the caller's object
    // can still be fed.
    Bytes out;
    std::size_t at = 0;
    for (std::size_t i = 0; at < input.size(); ++i) {
        // Pieces of 3, 1 and 7 bytes go 3, 1, 7, 3, 1, 7 until the input ends, the last one cut to
        // what is left. The list must not be empty, and a list of zeros would never get to the
        // end.
        const std::size_t size = std::min(pieces[i % pieces.size()], input.size() - at);
        const Bytes frames = joined(normalizer.feed(std::span(input).subspan(at, size)));
        out.insert(out.end(), frames.begin(), frames.end());
        at += size;
    }
    const Bytes rest = joined(normalizer.flush(true));
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

TEST(PcmFrameNormalizer, DeviceBlocksOfThirtyMillisecondsGiveOneFrameEach) {
    // Each block is 30 ms at its own rate, for example 44100 * 0.03 = 1323 samples, and so is
    // worth exactly 480 output samples.
    const struct {
        int rate;
        Format format;
        std::size_t block_samples;
    } cases[] = {{48000, Format::float32, 1440}, {44100, Format::int16, 1323}, {8000, Format::int16, 240}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        PcmFrameNormalizer normalizer(c.rate, 1, 16000, 30, c.format);
        // One unbroken tone over all 50 blocks, so that the blocks join without a jump.
        const auto signal = tone(440.0, c.rate, 50 * c.block_samples, 0.3);
        for (int block = 0; block < 50; ++block) {
            const auto first = signal.begin() + static_cast<std::ptrdiff_t>(block * c.block_samples);
            const std::vector<double> part(first, first + static_cast<std::ptrdiff_t>(c.block_samples));
            Bytes bytes;
            if (c.format == Format::float32) {
                bytes = float32_bytes(std::vector<float>(part.begin(), part.end()));
            } else {
                std::vector<int> ints;
                // int16 input needs the scaling to full scale; float32 input is taken as it is,
                // within -1 to 1.
                for (double v : part) ints.push_back(static_cast<int>(std::lround(v * 32767.0)));
                bytes = int16_bytes(ints);
            }
            const auto frames = normalizer.feed(bytes);
            // Holds for the first block too: its frame must come at once, without waiting for
            // input from the next block.
            ASSERT_EQ(frames.size(), 1u) << "block " << block;
            EXPECT_EQ(frames[0].size(), 960u);
        }
        // A padded flush would show even one leftover sample, so after 50 frames the count is
        // exactly 24,000.
        EXPECT_TRUE(normalizer.flush(true).empty()) << "nothing is left over";
    }
}

TEST(PcmFrameNormalizer, EqualRatesPassMonoThroughBitForBit) {
    // Amplitude 32768 covers the whole int16 range, so clipping or rescaling of the extremes would
    // show.
    const Bytes input = int16_bytes(noise(5000, 1, 32768));
    PcmFrameNormalizer normalizer(16000, 1);
    Bytes out;
    // 777 is odd, so every second cut falls in the middle of a sample.
    for (std::size_t at = 0; at < input.size(); at += 777) {
        const Bytes frames = joined(
            normalizer.feed(std::span(input).subspan(at, std::min<std::size_t>(777, input.size() - at))));
        out.insert(out.end(), frames.begin(), frames.end());
    }
    // 5000 samples are ten frames of 480 and 200 samples more. Without a flush those 200 stay
    // inside, and the next line compares only what came out.
    ASSERT_EQ(out.size(), 10 * 960u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), input.begin()));
}

TEST(PcmFrameNormalizer, OutputDoesNotDependOnHowTheInputIsCut) {
    const struct {
        int rate;
        Format format;
    } cases[] = {
        {48000, Format::int16}, {48000, Format::float32}, {44100, Format::int16}, {8000, Format::int16}};
    // From single bytes to one piece larger than the input. Odd sizes split samples, and the mixed
    // lists change the cut from call to call.
    const std::vector<std::vector<std::size_t>> cuttings = {
        {1}, {3, 1, 7}, {333}, {4096 * 2 * 3 + 5}, {1000000}, {2, 9000, 1, 17}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        // Half a second and a bit, so the stream does not end on a frame border: 24,123 samples at
        // 48 kHz give 8,041 outputs, 16 frames and 361 samples. The padded end is compared as
        // well.
        const std::size_t count = static_cast<std::size_t>(c.rate) / 2 + 123;
        Bytes input;
        if (c.format == Format::float32) {
            std::vector<float> floats;
            // Dividing by 32768 keeps the noise within about 0.61 of full scale, so no sample is
            // clipped.
            for (int s : noise(count, 2)) floats.push_back(static_cast<float>(s) / 32768.0f);
            input = float32_bytes(floats);
        } else {
            input = int16_bytes(noise(count, 2));
        }
        // The reference is the same input fed in a single call.
        const Bytes whole =
            normalised(PcmFrameNormalizer(c.rate, 1, 16000, 30, c.format), input, {input.size()});
        ASSERT_FALSE(whole.empty());
        for (const auto& pieces : cuttings) {
            EXPECT_EQ(normalised(PcmFrameNormalizer(c.rate, 1, 16000, 30, c.format), input, pieces), whole)
                << "first piece " << pieces[0];
        }
    }
}

// At equal rates the output is the down-mix itself, so each case states its samples exactly.
TEST(PcmFrameNormalizer, DownMixTakesTheStrongestChannelWhereAveragingLosesTheSignal) {
    // 10000 leaves room for the gain of -1.5 used below: 15000 still fits int16.
    const std::vector<int> x = noise(480, 3, 10000);
    const std::vector<int> y = noise(480, 4, 10000);
    const auto times = [](const std::vector<int>& v, double gain) {
        std::vector<int> out;
        for (int s : v) out.push_back(static_cast<int>(std::lround(s * gain)));
        return out;
    };
    // The expected average, rounded to the nearest value with halves to even in the default
    // rounding mode: 0.5 becomes 0 and 1.5 becomes 2.
    const auto mean = [](const std::vector<std::vector<int>>& channels) {
        std::vector<int> out;
        for (std::size_t i = 0; i < channels[0].size(); ++i) {
            double sum = 0.0;
            for (const auto& channel : channels) sum += channel[i];
            out.push_back(static_cast<int>(std::nearbyint(sum / static_cast<double>(channels.size()))));
        }
        return out;
    };
    const std::vector<int> silent(480, 0);
    std::vector<int> ticks(480), tocks(480);
    // Ticks are 1 on even samples and tocks on odd ones. Their average is 0.5 at each sample,
    // which rounds to 0, so that case expects silence; choosing one channel would leave ones
    // behind.
    for (std::size_t i = 0; i < 480; ++i) (i % 2 ? tocks : ticks)[i] = 1;
    // The gains 0.09 and 0.12 lie on either side of a tenth: below it the strong channel is taken
    // alone, above it the two are averaged. Opposite phase takes one channel although both are
    // loud, since their average would cancel.
    const struct {
        const char* what;
        std::vector<std::vector<int>> channels;
        std::vector<int> expected;
    } cases[] = {
        {"opposite phase", {x, times(x, -1.0)}, x},
        {"opposite phase, right stronger", {x, times(x, -1.5)}, times(x, -1.5)},
        {"left silent", {silent, y}, y},
        {"right below a tenth", {x, times(x, 0.09)}, x},
        {"right just above a tenth", {x, times(x, 0.12)}, mean({x, times(x, 0.12)})},
        {"ordinary stereo", {x, y}, mean({x, y})},
        {"in phase at different levels", {x, times(x, 0.3)}, mean({x, times(x, 0.3)})},
        {"both practically silent", {ticks, tocks}, mean({ticks, tocks})},
        {"three channels, the middle one alone", {silent, y, silent}, y},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes interleaved;
        for (std::size_t i = 0; i < 480; ++i) {
            // One sample from each channel, in channel order, makes one interleaved input frame.
            std::vector<int> frame;
            for (const auto& channel : c.channels) frame.push_back(channel[i]);
            const Bytes bytes = int16_bytes(frame);
            interleaved.insert(interleaved.end(), bytes.begin(), bytes.end());
        }
        // 480 input frames at 16 kHz fill exactly one output frame, so no flush is needed.
        PcmFrameNormalizer normalizer(16000, static_cast<int>(c.channels.size()));
        const auto frames = normalizer.feed(interleaved);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(samples_of(frames[0]), c.expected);
    }
}

TEST(PcmFrameNormalizer, PartialInputFramesWaitForTheRest) {
    const Bytes input = int16_bytes(noise(480, 5));
    PcmFrameNormalizer mono(16000, 1);
    // Three bytes are a sample and a half. The fourth completes the second sample, and the rest of
    // the input then fills the frame.
    EXPECT_TRUE(mono.feed(std::span(input).first(3)).empty());
    EXPECT_TRUE(mono.feed(std::span(input).subspan(3, 1)).empty());
    const auto frames = mono.feed(std::span(input).subspan(4));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], input) << "the kept byte was joined to the next one";

    // Stereo float32: one input frame is 8 bytes.
    const Bytes one_frame = float32_bytes({0.25f, 0.0f});
    // The 8 bytes arrive as 3 and 5, so the first cut falls within the left sample. Both feeds
    // return nothing, since one sample does not fill an output frame; the flush has to bring it
    // out.
    PcmFrameNormalizer stereo(16000, 2, 16000, 30, Format::float32);
    EXPECT_TRUE(stereo.feed(std::span(one_frame).first(3)).empty());
    EXPECT_TRUE(stereo.feed(std::span(one_frame).subspan(3)).empty());
    const auto padded = stereo.flush(true);
    ASSERT_EQ(padded.size(), 1u);
    // An average with the silent right channel would give 4096 instead.
    EXPECT_EQ(samples_of(padded[0])[0], 8192);  // 0.25 × 32767 = 8191.75, the left channel alone
}

TEST(PcmFrameNormalizer, FlushPadsTheLastPartialFrameOnlyWhenAsked) {
    const Bytes input = int16_bytes(noise(530, 6));  // one frame and 100 bytes
    {
        PcmFrameNormalizer normalizer(16000, 1);
        EXPECT_EQ(normalizer.feed(input).size(), 1u);
        const auto frames = normalizer.flush(true);
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_EQ(frames[0].size(), 960u);
        // The 50 samples after the first frame start at byte 960 of the input and fill the first
        // 100 bytes here.
        EXPECT_TRUE(std::equal(frames[0].begin(), frames[0].begin() + 100, input.begin() + 960));
        EXPECT_TRUE(
            std::all_of(frames[0].begin() + 100, frames[0].end(), [](std::uint8_t b) { return b == 0; }));
        EXPECT_TRUE(normalizer.flush(true).empty()) << "second flush";
        // A flush ends the stream for good. The try block is there to check the text of the error,
        // which EXPECT_THROW does not do.
        try {
            normalizer.feed(input);
            ADD_FAILURE() << "fed after flush";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Cannot feed a finalized PCM normalizer.");
        }
        // The refused input must not have been kept: there is still nothing to give.
        EXPECT_TRUE(normalizer.flush(true).empty());
    }
    {
        PcmFrameNormalizer normalizer(16000, 1);
        normalizer.feed(input);
        EXPECT_TRUE(normalizer.flush(false).empty()) << "without pad the partial frame is dropped";
        // The dropped samples do not come back when a later flush asks for padding.
        EXPECT_TRUE(normalizer.flush(true).empty());
    }
    {
        PcmFrameNormalizer normalizer(16000, 1);
        // 101 bytes are 50 samples and one byte. Byte 100 of the padded frame must be zero, so the
        // stray byte may not leak into it.
        normalizer.feed(std::span(input).first(101));  // the odd byte is an incomplete sample
        const auto frames = normalizer.flush(true);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_TRUE(std::equal(frames[0].begin(), frames[0].begin() + 100, input.begin()));
        EXPECT_TRUE(
            std::all_of(frames[0].begin() + 100, frames[0].end(), [](std::uint8_t b) { return b == 0; }));
    }
    // Padding completes a frame that was begun; it does not make one out of nothing.
    EXPECT_TRUE(PcmFrameNormalizer(16000, 1).flush(true).empty()) << "nothing fed";
    EXPECT_TRUE(PcmFrameNormalizer(48000, 2).flush(true).empty()) << "nothing fed, resampling";
}

// While the stream runs the output count is rounded down; only its end rounds to the nearest
// count (halves to even) and pads the last frame.
TEST(PcmFrameNormalizer, TheEndOfAResampledStreamIsRoundedAndPadded) {
    const struct {
        int rate;
        std::size_t input_samples;
        std::size_t running_output;  // floor
        std::size_t final_output;    // rounded
    } cases[] = {
        {48000, 1001, 333, 334},  // 333.67
        {32000, 1001, 500, 500},  // 500.5 goes down to the even 500
        {32000, 1003, 501, 502},  // 501.5 goes up to the even 502
        {32000, 1920, 960, 960},  // exactly two frames: nothing to pad
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input_samples);
        const Bytes input = int16_bytes(noise(c.input_samples, 7));
        PcmFrameNormalizer normalizer(c.rate, 1);
        const std::size_t running_frames = normalizer.feed(input).size();
        // Only full frames come out while running: 333 outputs give none, 500 give one and 960
        // give two.
        EXPECT_EQ(running_frames, c.running_output / 480);
        const auto frames = normalizer.flush(true);
        // Rounds up to whole frames and takes off those already given: 500 outputs need (500 +
        // 479) / 480 = 2 frames, one of which came from feed().
        const std::size_t padded_frames = (c.final_output + 479) / 480 - running_frames;
        ASSERT_EQ(frames.size(), padded_frames);
        // With nothing to pad there is no last frame, and back() on an empty vector is undefined.
        if (padded_frames == 0) continue;
        const auto samples = samples_of(frames.back());
        // Position of the last real output in its frame: 333 for 334 outputs, 19 for 500 and 21
        // for 502.
        const std::size_t last = (c.final_output - 1) % 480;
        // The noise leaves a value other than zero here, which tells a computed output from
        // padding. Had the count been rounded down, 334 outputs would be 333 and this sample would
        // be zero.
        EXPECT_NE(samples[last], 0);
        EXPECT_TRUE(std::all_of(samples.begin() + static_cast<std::ptrdiff_t>(last) + 1, samples.end(),
                                [](int s) { return s == 0; }));

        // The same input without padding gives only the frames that the rounded count completes,
        // which is none in the cases that get this far.
        PcmFrameNormalizer unpadded(c.rate, 1);
        unpadded.feed(input);
        EXPECT_EQ(unpadded.flush(false).size(), c.final_output / 480 - running_frames);
    }
}

TEST(PcmFrameNormalizer, FloatSamplesAreClippedToFullScale) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Values beyond full scale and the infinities stop at 32767 or -32767, and NaN becomes 0. Full
    // scale is 32767 both ways, so -1.0 gives -32767 and not -32768; 0.5 is 16383.5 and rounds to
    // 16384.
    const Bytes input = float32_bytes({2.0f, -1.0f, 1.0f, -2.0f, 0.5f, -0.5f, 0.25f, 0.0f, inf, -inf, nan});
    PcmFrameNormalizer normalizer(16000, 1, 16000, 30, pcm_sample_format_from_text("float32"));
    // Eleven samples do not fill a frame, so the padded flush has to bring them out.
    EXPECT_TRUE(normalizer.feed(input).empty());
    const auto frames = normalizer.flush(true);
    ASSERT_EQ(frames.size(), 1u);
    const std::vector<int> expected = {32767, -32767, 32767, -32767, 16384, -16384,
                                       8192,  0,      32767, -32767, 0};
    const auto samples = samples_of(frames[0]);
    EXPECT_EQ(std::vector<int>(samples.begin(), samples.begin() + 11), expected);
}

TEST(PcmFrameNormalizer, UnknownFormatTextsReadAsInt16) {
    // The match is exact and respects case: "FLOAT32" and "float" fall back to int16 like any
    // other text.
    for (const char* text : {"int16", "", "float", "FLOAT32", "float64"}) {
        EXPECT_EQ(pcm_sample_format_from_text(text), Format::int16) << text;
    }
    EXPECT_EQ(pcm_sample_format_from_text("float32"), Format::float32);
}

TEST(PcmFrameNormalizer, CountsBelowOneAreRaisedToOne) {
    const Bytes input = int16_bytes(noise(480, 8));
    PcmFrameNormalizer no_channels(16000, 0);
    // With zero channels raised to one, the bytes are read as mono and pass through unchanged.
    const auto frames = no_channels.feed(input);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], input) << "read as mono";

    PcmFrameNormalizer no_rate(0, 1);  // 1 Hz: one sample becomes 16,000
    // 16,000 outputs hold 33 whole frames (15,840 samples); the remaining 160 wait inside.
    EXPECT_EQ(no_rate.feed(int16_bytes({1000})).size(), 33u);

    // A frame length of 0 ms is refused and not raised to one.
    EXPECT_THROW(PcmFrameNormalizer(48000, 1, 16000, 0), std::invalid_argument);
}

// What fit_sine() finds, in int16 units. The amplitude belongs to the asked frequency alone,
// residual_rms is what that sine does not explain, and rms covers the whole signal at any
// frequency.
struct Fit {
    double amplitude = 0.0;
    double residual_rms = 0.0;
    double rms = 0.0;
};

// The least-squares sine of the given frequency through the samples, and what it leaves unexplained.
Fit fit_sine(const std::vector<int>& samples, double frequency, int rate) {
    // The samples must cover whole cycles for the sums to separate cleanly. The 15,680 samples
    // from resampled_tone() are 980 cycles of 1 kHz or 3,920 cycles of 4 kHz at 16 kHz.
    const double n = static_cast<double>(samples.size());
    double s = 0.0, c = 0.0, energy = 0.0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
        s += samples[i] * std::sin(phase);
        c += samples[i] * std::cos(phase);
        energy += static_cast<double>(samples[i]) * samples[i];
    }
    // Over whole cycles sine squared averages one half, so the mean product is half the amplitude
    // and 2 / n restores it.
    s *= 2.0 / n;
    c *= 2.0 / n;
    // A second pass takes the fitted sine away. Sine and cosine are both fitted, so a constant
    // shift in phase leaves no residual, while a wrong frequency or distortion does.
    double residual = 0.0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
        const double left = samples[i] - s * std::sin(phase) - c * std::cos(phase);
        residual += left * left;
    }
    return {std::hypot(s, c), std::sqrt(residual / n), std::sqrt(energy / n)};
}

std::vector<int> resampled_tone(int rate, double frequency, double amplitude) {
    // One second of input gives 16,000 outputs, padded to 34 frames, so the cut at 15,840 below
    // stays clear of the padding.
    const auto signal = tone(frequency, rate, static_cast<std::size_t>(rate), amplitude);
    PcmFrameNormalizer normalizer(rate, 1, 16000, 30, Format::float32);
    const Bytes out =
        normalised(normalizer, float32_bytes(std::vector<float>(signal.begin(), signal.end())), {4800});
    const auto samples = samples_of(out);
    // Away from the edges of the stream, where fewer taps count.
    return std::vector<int>(samples.begin() + 160, samples.begin() + 15840);
}

TEST(PcmFrameNormalizer, ResamplingKeepsAudibleTonesAndRemovesWhatTheNewRateCannotCarry) {
    // 48 kHz puts every output on one position between input samples, 44.1 kHz on 160, and
    // 44,099 Hz on 16,000: more positions than the normaliser remembers weights for.
    for (int rate : {48000, 44100, 44099}) {
        SCOPED_TRACE(rate);
        const Fit kept = fit_sine(resampled_tone(rate, 1000.0, 0.5), 1000.0, 16000);
        // The level may differ from the input's by a thousandth at most, here about 16 steps of
        // int16.
        EXPECT_NEAR(kept.amplitude, 0.5 * 32767.0, 0.001 * 0.5 * 32767.0);
        EXPECT_LT(kept.residual_rms, 0.001 * kept.amplitude) << "the tone moved or was distorted";

        // Sampled at 16 kHz, 12 kHz would show up as 16 - 12 = 4 kHz if the filter let it through.
        const Fit above_nyquist = fit_sine(resampled_tone(rate, 12000.0, 0.5), 4000.0, 16000);
        // A sine's rms is its amplitude divided by the square root of two, so the limit is a
        // thousandth of the input tone's level (60 dB down). It uses the rms of everything, so
        // leftovers at other frequencies count too.
        EXPECT_LT(above_nyquist.rms, 0.001 * 0.5 * 32767.0 / std::sqrt(2.0)) << "12 kHz folded back";
    }
}

// The filter's weights always add up to one, also where the stream's edges cut taps off.
TEST(PcmFrameNormalizer, ConstantInputKeepsItsLevelUpToTheEdgesOfTheStream) {
    for (int rate : {48000, 44100, 8000}) {
        SCOPED_TRACE(rate);
        // A tenth of a second at any of the three rates, so each gives 1,600 outputs.
        const std::vector<int> constant(static_cast<std::size_t>(rate) / 10, 10000);
        const auto samples =
            samples_of(normalised(PcmFrameNormalizer(rate, 1), int16_bytes(constant), {999}));
        // 1,600 outputs fill three frames and a third of one; the padded flush makes that four.
        ASSERT_EQ(samples.size(), 4 * 480u);
        // Output 0 lies on the first input sample, where the window is zero: no tap counts.
        EXPECT_EQ(samples[0], 0);
        const auto first_zero_pad = samples.begin() + 1600;  // 0.1 s at 16 kHz
        // No tolerance: one output off by a single step would mean that its weights do not add up
        // to one.
        EXPECT_TRUE(std::all_of(samples.begin() + 1, first_zero_pad, [](int s) { return s == 10000; }));
        EXPECT_TRUE(std::all_of(first_zero_pad, samples.end(), [](int s) { return s == 0; }));
    }
}

}  // namespace
}  // namespace tindrel::audio
