#pragma once

// The WAV files cloud recognition uploads: 16-bit PCM behind the classic 44-byte header. Built in
// memory once, straight from the batch's PCM or from the stretch of a kept recording a turn
// refers to, never copied on the way to the upload.

#include <cstdint>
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

// The WAV of a batch's PCM.
std::string wav_of(const core::AudioBatch& batch);
// The WAV of a turn: its own PCM, or, when it refers to a stretch of a kept recording (audio path
// and both audio times), that stretch read from the file. A file that cannot be read raises
// std::runtime_error naming it.
std::string wav_of(const core::SpeakerTurn& turn);

}  // namespace tindrel::cloud
