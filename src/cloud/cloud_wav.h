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

// A WAV file built in memory for an upload, with the SHA-256 of its bytes, both made in one pass
// over the audio (each block hashed while it is still in the cache). The buffer is not filled
// twice: pages of a chunk of an hour cost as much to touch as the upload itself.
class CloudWav {
public:
    std::string_view bytes() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }
    std::size_t size() const { return size_; }
    const std::string& sha256() const { return sha256_; }

private:
    friend struct CloudWavBuilder;
    std::unique_ptr<unsigned char[]> data_;
    std::size_t size_ = 0;
    std::string sha256_;
};

// The WAV of a batch's PCM.
CloudWav wav_of(const core::AudioBatch& batch);
// The WAV of a turn: its own PCM, or, when it refers to a stretch of a kept recording (audio path
// and both audio times), that stretch read from the file. A file that cannot be read raises
// std::runtime_error naming it.
CloudWav wav_of(const core::SpeakerTurn& turn);

}  // namespace tindrel::cloud
