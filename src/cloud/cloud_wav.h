#pragma once

// The WAV files cloud recognition uploads: 16-bit PCM behind the classic 44-byte header. Built in
// memory once, straight from the batch's PCM or from the stretch of a kept recording a turn
// refers to, and never copied on the way to the upload.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/records.h"

namespace tindrel::cloud {

inline constexpr std::size_t WAV_HEADER_BYTES = 44;
inline constexpr int MIN_CLOUD_SAMPLE_RATE = 8000;
inline constexpr int MAX_CLOUD_SAMPLE_RATE = 192000;

// "RIFF", 36 + data length, "WAVE", a 16-byte "fmt " chunk (PCM, channels, rate, byte rate, block
// alignment, 16 bits), "data", the data length, then the PCM unchanged. Raises
// CloudProcessingError EMPTY_AUDIO, INVALID_SAMPLE_RATE (outside 8,000-192,000),
// INVALID_CHANNEL_COUNT (not 1 or 2) or INVALID_PCM_LENGTH (not whole frames).
std::string pcm16_to_wav(std::string_view pcm_bytes, int sample_rate, int channels = 1);

// A WAV file built in memory for an upload, with the SHA-256 of its bytes. The buffer is not
// filled twice (pages of a chunk of an hour cost as much to touch as the upload itself). A long
// stretch of a kept recording is read and hashed on a thread of its own, so that its upload can
// start with the first bytes read; its length is known from the start. A short stretch is read,
// and other files are hashed, when first wanted: a submission reads the file while the service
// answers the preparation of its upload and hashes it while the storage takes in the last bytes.
class CloudWav {
public:
    CloudWav();
    ~CloudWav();  // stops and waits for the reading thread, which gives up between blocks
    CloudWav(CloudWav&&) noexcept;
    CloudWav& operator=(CloudWav&&) noexcept;

    // Reads a file that is read when first wanted (a short stretch of a kept recording) now: a
    // submission does it while the service answers the preparation of its upload. Nothing for a
    // file read already or by a thread of its own. Raises what made the read fail.
    void read() const;
    // The whole file; reads it, or waits until it is read, and raises what made the read fail.
    std::string_view bytes() const;
    // The whole length, of which the first written() bytes are written so far.
    std::string_view unfinished_bytes() const;
    // How many leading bytes are written (never fewer than before); reads a file that is read
    // when first wanted, and raises what made the read fail short of the end.
    std::size_t written() const;
    std::size_t size() const;
    // The lower-case hexadecimal digest, made once; reads the file, or waits until it is read, and
    // raises what made the read fail.
    const std::string& sha256() const;

private:
    friend struct CloudWavBuilder;
    struct Body;
    void wait_until_read() const;
    std::unique_ptr<Body> body_;
};

// The WAV of a batch's PCM.
CloudWav wav_of(const core::AudioBatch& batch);
// The WAV of a turn: its own PCM, or, when it refers to a stretch of a kept recording (audio path
// and both audio times), that stretch read from the file. A file that cannot be read raises
// std::runtime_error naming it.
CloudWav wav_of(const core::SpeakerTurn& turn);

}  // namespace tindrel::cloud
