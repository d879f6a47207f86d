/*
 * Turns a mono sound file into 16-bit little-endian PCM bytes, or throws a SoundFileError that
 * says why it cannot. The header is checked first; then blocks of doubles are read, rounded,
 * clipped and appended until the promised frame count is reached. Clipping is counted in the
 * result and does not stop the read, while a non-finite sample or an early end does.
 */
#include "sound_samples.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace tindrel::bench {

namespace {

constexpr sf_count_t BLOCK_FRAMES = 65536;

struct SoundFileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

std::string seconds_text(sf_count_t frame, int sample_rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(frame) / sample_rate);
    return text;
}

}  // namespace

SoundSamples read_sound_samples(const std::string& path, const std::string& name, int sample_rate) {
    SF_INFO info{};
    const std::unique_ptr<SNDFILE, SoundFileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
    // With no file handle to ask, libsndfile reports the error of the last failed open through a
    // null pointer.
    if (!file) throw SoundFileError(name + ": cannot be read as a sound file: " + sf_strerror(nullptr));
    if (info.samplerate != sample_rate || info.channels != 1) {
        throw SoundFileError(name + ": is " + std::to_string(info.samplerate) + " Hz with " +
                             std::to_string(info.channels) + " channel(s); the evaluation needs " +
                             std::to_string(sample_rate / 1000) + " kHz mono (sox IN -r " +
                             std::to_string(sample_rate) + " -c 1 -b 16 OUT.wav)");
    }
    if (info.frames <= 0) throw SoundFileError(name + ": holds no samples");

    SoundSamples samples;
    samples.pcm.reserve(static_cast<std::size_t>(info.frames) * 2);
    std::vector<double> block(BLOCK_FRAMES);
    sf_count_t frame = 0;
    while (frame < info.frames) {
        const sf_count_t read = sf_readf_double(file.get(), block.data(), BLOCK_FRAMES);
        if (read <= 0) break;
        for (sf_count_t i = 0; i < read; ++i) {
            const double value = block[static_cast<std::size_t>(i)];
            // Must come before the range test: a NaN compares false both ways and would reach the
            // integer cast, where its result is undefined.
            if (!std::isfinite(value)) {
                throw SoundFileError(name + ": holds a sample that is not a number (at " +
                                     seconds_text(frame + i, sample_rate) + " s); it cannot be scored");
            }
            // Full scale 1.0 becomes 32768, one above the largest 16-bit value, so it is clipped
            // to 32767 and counted; -1.0 gives -32768, which fits.
            double scaled = std::nearbyint(value * 32768.0);
            if (scaled > 32767.0 || scaled < -32768.0) {
                ++samples.clipped;
                scaled = scaled > 0.0 ? 32767.0 : -32768.0;
            }
            // Going through unsigned makes the shift and mask plain bit work: -2 is 0xFFFE, stored
            // as FE, FF.
            const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled));
            samples.pcm.push_back(static_cast<std::uint8_t>(bits & 0xFF));
            samples.pcm.push_back(static_cast<std::uint8_t>(bits >> 8));
        }
        frame += read;
    }
    // A read that gave nothing leaves the loop early, and the shortfall shows here.
    if (frame != info.frames) {
        throw SoundFileError(name + ": ends before its last sample (" + seconds_text(frame, sample_rate) +
                             " of " + seconds_text(info.frames, sample_rate) + " s could be read)");
    }
    return samples;
}

}  // namespace tindrel::bench
