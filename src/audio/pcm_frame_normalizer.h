#pragma once

// Turns captured PCM in a device's own format (16-bit integer or 32-bit float samples, any rate,
// any number of interleaved channels) into the program's working format: mono signed 16-bit
// little-endian at 16 kHz, cut into 30 ms frames. One normaliser belongs to one capture thread.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/records.h"

namespace tindrel::audio {

enum class PcmSampleFormat { int16, float32 };

// "int16" or "float32"; any other text reads as int16, the format most devices deliver.
PcmSampleFormat pcm_sample_format_from_text(std::string_view text);

class PcmFrameNormalizer {
public:
    // Rates and the channel count below 1 become 1. A frame length that holds no output sample
    // is refused with std::invalid_argument.
    PcmFrameNormalizer(int input_sample_rate, int input_channels, int output_sample_rate = 16000,
                       int frame_ms = 30, PcmSampleFormat input_format = PcmSampleFormat::int16);

    std::size_t frame_bytes() const { return frame_samples_ * 2; }

    // The complete output frames this input completes, oldest first; bytes short of a whole input
    // frame wait for the next call. Throws std::runtime_error after flush().
    std::vector<core::PcmBytes> feed(std::span<const std::uint8_t> data);

    // Ends the stream: the remaining complete frames and, with `pad`, a last partial frame filled
    // up with zero bytes. An incomplete input frame is dropped. Later calls return nothing.
    std::vector<core::PcmBytes> flush(bool pad = false);

private:
    std::vector<double> decode_mono(std::span<const std::uint8_t> whole_frames) const;
    std::vector<float> resample(const std::vector<double>& mono, bool final);
    double filter_at(std::int64_t output_index, double cutoff);
    void trim_buffer(bool final);
    std::vector<core::PcmBytes> take_frames();

    int input_rate_;
    int channels_;
    int output_rate_;
    std::size_t frame_samples_;
    PcmSampleFormat format_;
    bool finalised_ = false;

    std::vector<std::uint8_t> input_remainder_{};
    std::vector<std::uint8_t> output_remainder_{};

    // The weights of outputs whose taps all lie in the input, by their exact position between two
    // input samples (the remainder of output × input rate / output rate): the same position always
    // gives the same weights, and a rational ratio of rates repeats a few positions only (one for
    // 48 kHz, 160 for 44.1 kHz). Bounded, so an odd ratio computes the rest anew.
    struct TapWeights {
        std::array<double, 64> weights{};
        double sum = 0.0;
    };
    std::unordered_map<std::int64_t, TapWeights> weights_by_position_{};

    // Resampler state: integer positions, so no rounding error builds up over hours of capture.
    std::vector<double> buffer_{};   // mono input still needed by the filter
    std::int64_t buffer_start_ = 0;  // absolute index of buffer_[0] in the mono input
    std::int64_t total_input_ = 0;   // mono input samples received
    std::int64_t next_output_ = 0;   // absolute index of the next output sample
};

}  // namespace tindrel::audio
