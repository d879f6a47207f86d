#include "cloud/cloud_wav.h"

#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "cloud/cloud_failure.h"
#include "core/wav_stretch.h"

namespace tindrel::cloud {

namespace {

constexpr std::size_t READ_FRAMES = 65536;

[[noreturn]] void refuse(const char* code, const char* message) {
    throw CloudProcessingError(CloudFailureKind::invalid_request, code, message);
}

void check_format(std::size_t pcm_size, int sample_rate, int channels) {
    if (pcm_size == 0) refuse("EMPTY_AUDIO", "An audio batch cannot be empty");
    if (sample_rate < MIN_CLOUD_SAMPLE_RATE || sample_rate > MAX_CLOUD_SAMPLE_RATE) {
        refuse("INVALID_SAMPLE_RATE", "The audio sample rate is outside the supported range");
    }
    if (channels != 1 && channels != 2)
        refuse("INVALID_CHANNEL_COUNT", "Only mono and stereo audio are supported");
    if (pcm_size % (2 * static_cast<std::size_t>(channels)) != 0) {
        refuse("INVALID_PCM_LENGTH", "PCM16 audio must contain complete sample frames");
    }
    // The RIFF sizes are 32-bit.
    if (pcm_size > std::numeric_limits<std::uint32_t>::max() - 36) {
        refuse("INVALID_PCM_LENGTH", "PCM16 audio must contain complete sample frames");
    }
}

void put_u32(char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

void put_u16(char* at, std::uint16_t value) {
    at[0] = static_cast<char>(value & 0xff);
    at[1] = static_cast<char>(value >> 8);
}

void write_header(char* header, std::size_t data_size, int sample_rate, int channels) {
    const auto data = static_cast<std::uint32_t>(data_size);
    const auto rate = static_cast<std::uint32_t>(sample_rate);
    const auto count = static_cast<std::uint16_t>(channels);
    std::memcpy(header, "RIFF", 4);
    put_u32(header + 4, 36 + data);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put_u32(header + 16, 16);
    put_u16(header + 20, 1);  // integer PCM
    put_u16(header + 22, count);
    put_u32(header + 24, rate);
    put_u32(header + 28, rate * count * 2);
    put_u16(header + 32, static_cast<std::uint16_t>(count * 2));
    put_u16(header + 34, 16);
    std::memcpy(header + 36, "data", 4);
    put_u32(header + 40, data);
}

std::string wav_of_stretch(const core::SpeakerTurn& turn) {
    core::Pcm16WavStretch stretch(*turn.audio_path, turn.sample_rate, *turn.audio_start_seconds,
                                  *turn.audio_end_seconds);
    const auto frames = static_cast<std::size_t>(stretch.frames());
    check_format(frames * 2, turn.sample_rate, 1);
    std::string wav(WAV_HEADER_BYTES + frames * 2, '\0');
    std::vector<std::int16_t> block(std::min(frames, READ_FRAMES));
    std::size_t written = 0;
    while (const std::size_t read = stretch.read(block.data(), block.size())) {
        if constexpr (std::endian::native == std::endian::big) {
            for (std::size_t i = 0; i < read; ++i) {
                const auto sample = static_cast<std::uint16_t>(block[i]);
                block[i] =
                    static_cast<std::int16_t>(static_cast<std::uint16_t>((sample << 8) | (sample >> 8)));
            }
        }
        std::memcpy(wav.data() + WAV_HEADER_BYTES + written * 2, block.data(), read * 2);
        written += read;
    }
    // A file shorter than its header says ends the stretch early.
    wav.resize(WAV_HEADER_BYTES + written * 2);
    check_format(written * 2, turn.sample_rate, 1);
    write_header(wav.data(), written * 2, turn.sample_rate, 1);
    return wav;
}

}  // namespace

std::string pcm16_to_wav(std::string_view pcm_bytes, int sample_rate, int channels) {
    check_format(pcm_bytes.size(), sample_rate, channels);
    std::string wav(WAV_HEADER_BYTES + pcm_bytes.size(), '\0');
    write_header(wav.data(), pcm_bytes.size(), sample_rate, channels);
    std::memcpy(wav.data() + WAV_HEADER_BYTES, pcm_bytes.data(), pcm_bytes.size());
    return wav;
}

std::string wav_of(const core::AudioBatch& batch) {
    return pcm16_to_wav(
        std::string_view(reinterpret_cast<const char*>(batch.pcm_bytes.data()), batch.pcm_bytes.size()),
        batch.sample_rate);
}

std::string wav_of(const core::SpeakerTurn& turn) {
    if (turn.audio_path && turn.audio_start_seconds && turn.audio_end_seconds) return wav_of_stretch(turn);
    return pcm16_to_wav(
        std::string_view(reinterpret_cast<const char*>(turn.pcm_bytes.data()), turn.pcm_bytes.size()),
        turn.sample_rate);
}

}  // namespace tindrel::cloud
