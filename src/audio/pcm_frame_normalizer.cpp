/*
 * Turns a stream of captured bytes, arriving in pieces of any size, into fixed-size frames of mono
 * 16-bit samples. Feeding decodes and mixes the whole input frames, passes them through a
 * windowed-sinc resampler when the rates differ, and queues the result as bytes from which full
 * frames are cut. Flushing settles the last output count and closes the stream, after which
 * feeding throws. The resampler counts input and output samples from the start of the stream, so
 * how the input was split does not alter the result. Nothing here locks, so calls on one object
 * must not overlap.
 */
#include "audio/pcm_frame_normalizer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "audio/pcm16.h"
#include "core/numbers.h"

namespace tindrel::audio {

namespace {

constexpr std::int64_t RADIUS = 32;  // the filter's half length in input samples
// Must stay equal to the 64 entries of TapWeights::weights in the header, so a change of RADIUS
// needs a change there too.
constexpr std::int64_t TAPS = 2 * RADIUS;
constexpr std::int64_t BLOCK_OUTPUTS = 4096;  // outputs evaluated per block
constexpr double CUTOFF_SHARE = 0.94;         // of the lower Nyquist frequency
// Caps the weight table: 1024 entries of 65 doubles are about 532 KB of weights per normaliser.
constexpr std::size_t REMEMBERED_POSITIONS = 1024;

std::size_t sample_width(PcmSampleFormat format) {
    return format == PcmSampleFormat::float32 ? 4 : 2;
}

double decode_sample(const std::uint8_t* bytes, PcmSampleFormat format) {
    if (format == PcmSampleFormat::int16) {
        return pcm16_at(bytes);
    }
    // Assembling the value by shifts gives the same result for unaligned data and for either byte
    // order of the host.
    const std::uint32_t bits =
        static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
        static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    const auto value = static_cast<double>(std::bit_cast<float>(bits));
    // One NaN would otherwise spread through the channel levels and into each output whose taps
    // cover it. Infinities need no such test, as the clamp turns them into full scale.
    if (std::isnan(value)) return 0.0;
    // 32767, not 32768: full scale maps onto the largest positive 16-bit value, symmetrically.
    return std::clamp(value, -1.0, 1.0) * 32767.0;
}

double rms(const std::vector<double>& samples) {
    if (samples.empty()) return 0.0;
    double sum = 0.0;
    for (double v : samples) sum += v * v;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

// Averaging loses the signal when the other channels are near silent or cancel it (opposite
// phase): then the strongest channel alone is taken. Decided anew for every payload.
std::vector<double> down_mix(std::vector<std::vector<double>> channels) {
    // Expects at least one channel, all of equal length. Levels are on the 16-bit scale, and on a
    // tie the lowest channel index counts as strongest.
    std::vector<double> level(channels.size());
    std::size_t strongest = 0;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        level[c] = rms(channels[c]);
        if (level[c] > level[strongest]) strongest = c;
    }
    std::vector<double> mean(channels[0].size(), 0.0);
    for (const auto& channel : channels) {
        for (std::size_t i = 0; i < mean.size(); ++i) mean[i] += channel[i];
    }
    for (double& v : mean) v /= static_cast<double>(channels.size());

    const double top = level[strongest];
    // At a level of one 16-bit step or less the ratios below would only compare noise, so the mean
    // is kept.
    if (top <= 1.0) return mean;
    double loudest_other = 0.0;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        if (c != strongest) loudest_other = std::max(loudest_other, level[c]);
    }
    // With levels 1000 and 100 the second channel is at the 10% limit, so the first is taken alone
    // instead of being halved by the average.
    if (loudest_other <= 0.1 * top) return std::move(channels[strongest]);
    // Two channels of level 1000 in opposite phase average to 0, which is below 200, so one of
    // them is kept whole.
    if (rms(mean) <= 0.2 * top) return std::move(channels[strongest]);
    return mean;
}

// Rounded to the nearest integer (halves to even), clipped, written as 16-bit little-endian.
template <typename Sample>
void append_pcm(std::vector<std::uint8_t>& out, std::span<const Sample> samples) {
    out.reserve(out.size() + 2 * samples.size());
    for (Sample sample : samples) {
        // NaN is replaced before the clamp, which would let it through to an undefined integer
        // conversion. The clamp matters for resampled audio, where the filter can overshoot full
        // scale.
        const double value = std::isnan(sample) ? 0.0 : std::nearbyint(static_cast<double>(sample));
        const auto clipped = static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0));
        const auto bits = static_cast<std::uint16_t>(clipped);
        out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        out.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
}

// numerator / divisor rounded to the nearest integer, halves to the even neighbour; divisor > 0.
std::int64_t divide_half_even(std::int64_t numerator, std::int64_t divisor) {
    // 5 / 2 gives quotient 2 and a doubled rest of 2, a tie with an even quotient, so 2 stays; 7 /
    // 2 ties at the odd 3 and becomes 4.
    std::int64_t quotient = core::floor_div(numerator, divisor);
    const std::int64_t twice_rest = 2 * (numerator - quotient * divisor);
    if (twice_rest > divisor || (twice_rest == divisor && quotient % 2 != 0)) ++quotient;
    return quotient;
}

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double angle = std::numbers::pi * x;
    return std::sin(angle) / angle;
}

}  // namespace

PcmSampleFormat pcm_sample_format_from_text(std::string_view text) {
    return text == "float32" ? PcmSampleFormat::float32 : PcmSampleFormat::int16;
}

PcmFrameNormalizer::PcmFrameNormalizer(int input_sample_rate, int input_channels, int output_sample_rate,
                                       int frame_ms, PcmSampleFormat input_format)
    : input_rate_(std::max(1, input_sample_rate)),
      channels_(std::max(1, input_channels)),
      output_rate_(std::max(1, output_sample_rate)),
      frame_samples_(0),
      format_(input_format) {
    // Widened before multiplying so the product cannot overflow an int. The division drops part
    // samples: 16000 Hz and 30 ms give 480, 11025 Hz gives 330.
    const std::int64_t samples = static_cast<std::int64_t>(output_rate_) * frame_ms / 1000;
    if (samples < 1) throw std::invalid_argument("A PCM frame must hold at least one output sample.");
    frame_samples_ = static_cast<std::size_t>(samples);
}

std::vector<core::PcmBytes> PcmFrameNormalizer::feed(std::span<const std::uint8_t> data) {
    if (finalised_) throw std::runtime_error("Cannot feed a finalized PCM normalizer.");
    if (data.empty()) return {};
    input_remainder_.insert(input_remainder_.end(), data.begin(), data.end());
    const std::size_t frame_width = sample_width(format_) * static_cast<std::size_t>(channels_);
    // With stereo float32 a frame is 8 bytes, so of 10 waiting bytes 8 are decoded now and 2 stay
    // for the next call.
    const std::size_t whole = input_remainder_.size() / frame_width * frame_width;
    if (whole == 0) return {};
    const std::vector<double> mono = decode_mono(std::span(input_remainder_).first(whole));
    // Only after decoding, because decode_mono reads through a span over these same bytes.
    input_remainder_.erase(input_remainder_.begin(),
                           input_remainder_.begin() + static_cast<std::ptrdiff_t>(whole));
    if (input_rate_ == output_rate_) {
        append_pcm(output_remainder_, std::span<const double>(mono));
    } else {
        const std::vector<float> resampled = resample(mono, false);
        append_pcm(output_remainder_, std::span<const float>(resampled));
    }
    return take_frames();
}

std::vector<core::PcmBytes> PcmFrameNormalizer::flush(bool pad) {
    if (finalised_) return {};
    finalised_ = true;
    input_remainder_.clear();
    if (input_rate_ != output_rate_) {
        // No new input, but the final target is rounded instead of floored, which can add one
        // output: 101 samples from 44100 to 16000 Hz are 36.64 outputs, so feeding made 36 and
        // this makes the 37th.
        const std::vector<float> resampled = resample({}, true);
        append_pcm(output_remainder_, std::span<const float>(resampled));
    }
    std::vector<core::PcmBytes> frames = take_frames();
    if (pad && !output_remainder_.empty()) {
        output_remainder_.resize(frame_bytes(), 0);
        frames.push_back(std::move(output_remainder_));
    }
    // Drops a partial frame when pad is off, and gives the vector a definite state after the move
    // above.
    output_remainder_.clear();
    return frames;
}

std::vector<core::PcmBytes> PcmFrameNormalizer::take_frames() {
    const std::size_t size = frame_bytes();
    std::vector<core::PcmBytes> frames;
    std::size_t at = 0;
    // The constructor guarantees a frame of at least one sample, so the step is never zero and the
    // loop ends. The consumed bytes are erased once afterwards, not per frame.
    for (; output_remainder_.size() - at >= size; at += size) {
        const auto first = output_remainder_.begin() + static_cast<std::ptrdiff_t>(at);
        frames.emplace_back(first, first + static_cast<std::ptrdiff_t>(size));
    }
    output_remainder_.erase(output_remainder_.begin(),
                            output_remainder_.begin() + static_cast<std::ptrdiff_t>(at));
    return frames;
}

std::vector<double> PcmFrameNormalizer::decode_mono(std::span<const std::uint8_t> whole_frames) const {
    const std::size_t width = sample_width(format_);
    const auto channels = static_cast<std::size_t>(channels_);
    const std::size_t frames = whole_frames.size() / (width * channels);
    // Separates the interleaved samples by channel, since down_mix needs the level of each channel
    // over the whole payload.
    std::vector<std::vector<double>> split(channels, std::vector<double>(frames));
    const std::uint8_t* bytes = whole_frames.data();
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < channels; ++c, bytes += width)
            split[c][i] = decode_sample(bytes, format_);
    }
    if (channels == 1) return std::move(split[0]);
    return down_mix(std::move(split));
}

std::vector<float> PcmFrameNormalizer::resample(const std::vector<double>& mono, bool final) {
    buffer_.insert(buffer_.end(), mono.begin(), mono.end());
    total_input_ += static_cast<std::int64_t>(mono.size());
    if (total_input_ == 0) return {};
    const std::int64_t product = total_input_ * output_rate_;
    // The target is counted from the start of the stream, so part outputs are not lost between
    // calls: from 48000 to 16000 Hz, 100 samples give 33 outputs and 100 more bring the total to
    // 66.
    const std::int64_t target = std::max<std::int64_t>(
        0, final ? divide_half_even(product, input_rate_) : core::floor_div(product, input_rate_));
    // Relative to the input's Nyquist frequency. From 48000 to 16000 Hz it is 0.94 / 3, a cutoff
    // at 7520 Hz, below the 8000 Hz where aliasing would begin; when the rate rises it stays 0.94.
    const double cutoff = CUTOFF_SHARE * std::min(1.0, static_cast<double>(output_rate_) / input_rate_);

    std::vector<float> outputs;
    outputs.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, target - next_output_)));
    while (next_output_ < target) {
        const std::int64_t block = std::min(BLOCK_OUTPUTS, target - next_output_);
        for (std::int64_t j = next_output_; j < next_output_ + block; ++j) {
            outputs.push_back(static_cast<float>(filter_at(j, cutoff)));
        }
        next_output_ += block;
    }
    trim_buffer(final);
    return outputs;
}

// The windowed-sinc filter at output j, from its exact position j × in / out in the input. It is
// evaluated RADIUS samples behind that position, so it never needs input that has not arrived.
double PcmFrameNormalizer::filter_at(std::int64_t output_index, double cutoff) {
    // From 44100 to 16000 Hz, output 1 has scaled 44100, whole 2 and remainder 12100, so its
    // position is 2.75625. The last tap falls on input sample whole, which the target in resample
    // keeps below total_input_.
    const std::int64_t scaled = output_index * input_rate_;
    const std::int64_t whole = core::floor_div(scaled, output_rate_);
    const std::int64_t remainder = scaled - whole * output_rate_;
    const double fraction = static_cast<double>(remainder) / output_rate_;
    const std::int64_t centre = whole - RADIUS;  // floor of the evaluation point

    const auto weight_of = [&](std::int64_t t) {
        // Every tap lies within the window: the distance runs from 31 + fraction down to -32 + fraction.
        const double distance = static_cast<double>(RADIUS - 1 - t) + fraction;
        const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * distance / RADIUS);
        return cutoff * sinc(cutoff * distance) * window;
    };
    const std::int64_t first = centre - (RADIUS - 1);
    const std::int64_t buffer_end = buffer_start_ + static_cast<std::int64_t>(buffer_.size());
    const std::int64_t lowest = std::max<std::int64_t>(0, buffer_start_);
    const std::int64_t highest = std::min(total_input_, buffer_end);
    // At 48000 to 16000 Hz output 21 is the first to pass: whole is 63, so its first tap is sample
    // 0.
    if (first >= lowest && first + TAPS <= highest) {
        // Inside the stream: the weights depend on the position alone.
        auto found = weights_by_position_.find(remainder);
        TapWeights computed;
        const TapWeights* taps = found != weights_by_position_.end() ? &found->second : nullptr;
        if (!taps) {
            for (std::int64_t t = 0; t < TAPS; ++t) {
                computed.weights[static_cast<std::size_t>(t)] = weight_of(t);
                computed.sum += computed.weights[static_cast<std::size_t>(t)];
            }
            taps = &computed;
            // Once the table is full, the weights in computed serve this one output. Pointers to
            // stored entries stay valid when the map grows.
            if (weights_by_position_.size() < REMEMBERED_POSITIONS)
                taps = &weights_by_position_.emplace(remainder, computed).first->second;
        }
        if (std::abs(taps->sum) <= 1e-12) return 0.0;
        const double* samples = buffer_.data() + (first - buffer_start_);
        double output = 0.0;
        // Dividing by the sum gives a constant input a gain of exactly one, whatever the position
        // between samples.
        for (std::size_t t = 0; t < TAPS; ++t) output += taps->weights[t] / taps->sum * samples[t];
        return output;
    }

    // At the edges of the stream the taps outside it do not count.
    double weights[TAPS];
    double samples[TAPS];
    double weight_sum = 0.0;
    for (std::int64_t t = 0; t < TAPS; ++t) {
        const std::int64_t index = first + t;
        weights[t] = 0.0;
        samples[t] = 0.0;
        // Skipped taps keep weight 0 and stay out of weight_sum, so the remaining ones are scaled
        // up to a total of one.
        if (index < 0 || index >= total_input_ || index < buffer_start_ || index >= buffer_end) continue;
        weights[t] = weight_of(t);
        samples[t] = buffer_[static_cast<std::size_t>(index - buffer_start_)];
        weight_sum += weights[t];
    }
    // Output 0 reaches only input sample 0, at distance -32 where the window is 0, so the sum
    // vanishes and the result is silence instead of a division by zero.
    if (std::abs(weight_sum) <= 1e-12) return 0.0;
    double output = 0.0;
    for (std::int64_t t = 0; t < TAPS; ++t) output += weights[t] / weight_sum * samples[t];
    return output;
}

// Keeps only what the next output's taps need, so memory stays small however long capture runs.
void PcmFrameNormalizer::trim_buffer(bool final) {
    if (final) {
        buffer_.clear();
        buffer_start_ = total_input_;
        return;
    }
    // The next output's first tap is 63 samples before its whole position and 65 are kept, two to
    // spare. At 48000 to 16000 Hz with next_output_ 1000, samples from 2935 on stay and the first
    // tap is 2937.
    const std::int64_t keep_from =
        std::max<std::int64_t>(0, core::floor_div(next_output_ * input_rate_, output_rate_) - 2 * RADIUS - 1);
    const std::int64_t drop =
        std::clamp<std::int64_t>(keep_from - buffer_start_, 0, static_cast<std::int64_t>(buffer_.size()));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    // Must move together with the erase, or filter_at would read the wrong samples for its
    // absolute indices.
    buffer_start_ += drop;
}

}  // namespace tindrel::audio
