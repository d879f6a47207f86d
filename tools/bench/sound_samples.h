#pragma once

// Reading the recording that an evaluation scores: any sound file libsndfile reads, 16 kHz mono,
// whatever its sample format, as the 16-bit PCM the analysis takes.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tindrel::bench {

// A file that cannot be scored; the message names the file (by the name given) and why.
struct SoundFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct SoundSamples {
    std::vector<std::uint8_t> pcm;  // little-endian signed 16-bit, mono
    // Samples of a floating-point file that 16 bits cannot hold (1.0 and above, below -1.0),
    // clipped to the 16-bit range.
    std::int64_t clipped = 0;
};

// The samples of the file at `path` as 16-bit PCM. Integer and floating-point files alike are read
// as numbers of full scale 1.0 (libsndfile scales integer samples; floating-point ones are its
// own numbers) and rounded to 16 bits, so a 16-bit file comes back as it is and a 32- or 64-bit
// float file at its own level, not as the 0s that reading its numbers as integers gives. A file
// that is not a sound file, is not 16 kHz mono, holds no samples, ends early or holds a sample that
// is not a number is refused with a SoundFileError.
SoundSamples read_sound_samples(const std::string& path, const std::string& name, int sample_rate);

}  // namespace tindrel::bench
