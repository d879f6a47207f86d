#include "cloud/cloud_wav.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "cloud/cloud_failure.h"
#include "core/digest.h"
#include "core/logging.h"
#include "core/wav_stretch.h"
#include "core/worker/payload.h"

namespace tindrel::cloud {

namespace {

constexpr std::size_t READ_FRAMES = 256 * 1024;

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
    // Whole frames, and no more than the 32-bit sizes of RIFF can name.
    if (pcm_size % (2 * static_cast<std::size_t>(channels)) != 0 ||
        pcm_size > std::numeric_limits<std::uint32_t>::max() - 36) {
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

std::string_view pcm_of(const core::PcmBytes& pcm) {
    return {reinterpret_cast<const char*>(pcm.data()), pcm.size()};
}

}  // namespace

struct CloudWav::Body {
    core::worker::Payload bytes;  // mapped on its own in huge pages when large, never zeroed first
    std::string sha256;
    std::exception_ptr digest_error;
    std::once_flag joined;
    std::jthread hasher;  // last: it is stopped and joined before the bytes go

    std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

namespace {

// The hashing thread looks for a stop between blocks, so a file dropped unsent (a refused
// preparation) does not wait for the digest of all of it.
constexpr std::size_t DIGEST_BLOCK_BYTES = std::size_t{4} << 20;
// Below this (about four minutes of 16 kHz audio) the digest is made at once: it takes a few
// milliseconds at most, and on a busy machine a new thread may wait about as long for a processor.
constexpr std::size_t DIGEST_THREAD_FROM_BYTES = std::size_t{8} << 20;

}  // namespace

// Friends of CloudWav build it; the buffer is left unfilled until its bytes are written once.
struct CloudWavBuilder {
    static void digest_into(CloudWav::Body& body, const std::stop_token& stop) {
        try {
            const std::string_view bytes = body.view();
            core::Sha256 digest;
            for (std::size_t at = 0; at < bytes.size(); at += DIGEST_BLOCK_BYTES) {
                if (stop.stop_requested()) return;  // the file is being dropped: no one reads the digest
                digest.update(bytes.substr(at, DIGEST_BLOCK_BYTES));
            }
            body.sha256 = digest.hex_digest();
        } catch (...) {
            body.digest_error = std::current_exception();
        }
    }

    static void start_digest(CloudWav::Body& body) {
        if (body.bytes.size() >= DIGEST_THREAD_FROM_BYTES) {
            try {
                body.hasher = std::jthread(core::logged_thread(
                    "cloud-wav-digest", [&body](const std::stop_token& stop) { digest_into(body, stop); }));
                return;
            } catch (const std::system_error&) {
                // no thread to be had: the digest is made here
            }
        }
        digest_into(body, {});
    }

    static CloudWav of_pcm(std::string_view pcm, int sample_rate) {
        check_format(pcm.size(), sample_rate, 1);
        CloudWav wav;
        wav.body_ = std::make_unique<CloudWav::Body>();
        wav.body_->bytes = core::worker::Payload(WAV_HEADER_BYTES + pcm.size());
        auto* out = reinterpret_cast<char*>(wav.body_->bytes.data());
        write_header(out, pcm.size(), sample_rate, 1);
        std::memcpy(out + WAV_HEADER_BYTES, pcm.data(), pcm.size());
        start_digest(*wav.body_);
        return wav;
    }

    static CloudWav of_stretch(const core::SpeakerTurn& turn) {
        core::Pcm16WavStretch stretch(*turn.audio_path, turn.sample_rate, *turn.audio_start_seconds,
                                      *turn.audio_end_seconds);
        const auto frames = static_cast<std::size_t>(stretch.frames());
        check_format(frames * 2, turn.sample_rate, 1);
        CloudWav wav;
        wav.body_ = std::make_unique<CloudWav::Body>();
        core::worker::Payload& bytes = wav.body_->bytes;
        bytes = core::worker::Payload(WAV_HEADER_BYTES + frames * 2);
        // Samples go straight to their place behind the header (4-byte aligned there).
        auto* samples = reinterpret_cast<std::int16_t*>(bytes.data() + WAV_HEADER_BYTES);
        std::size_t written = 0;
        while (written < frames) {
            const std::size_t read = stretch.read(samples + written, std::min(READ_FRAMES, frames - written));
            if (read == 0) break;  // a file shorter than its header says ends the stretch early
            if constexpr (std::endian::native == std::endian::big) {
                for (std::size_t i = written; i < written + read; ++i) {
                    const auto sample = static_cast<std::uint16_t>(samples[i]);
                    samples[i] =
                        static_cast<std::int16_t>(static_cast<std::uint16_t>((sample << 8) | (sample >> 8)));
                }
            }
            written += read;
        }
        if (written < frames) {
            check_format(written * 2, turn.sample_rate, 1);
            bytes.resize(WAV_HEADER_BYTES + written * 2);
        }
        write_header(reinterpret_cast<char*>(bytes.data()), written * 2, turn.sample_rate, 1);
        start_digest(*wav.body_);
        return wav;
    }
};

CloudWav::CloudWav() = default;
CloudWav::~CloudWav() = default;
CloudWav::CloudWav(CloudWav&&) noexcept = default;
CloudWav& CloudWav::operator=(CloudWav&&) noexcept = default;

std::string_view CloudWav::bytes() const {
    return body_ ? body_->view() : std::string_view();
}

std::size_t CloudWav::size() const {
    return body_ ? body_->bytes.size() : 0;
}

const std::string& CloudWav::sha256() const {
    static const std::string none;
    if (!body_) return none;
    std::call_once(body_->joined, [this] {
        if (body_->hasher.joinable()) body_->hasher.join();
    });
    if (body_->digest_error) std::rethrow_exception(body_->digest_error);
    return body_->sha256;
}

std::string pcm16_to_wav(std::string_view pcm_bytes, int sample_rate, int channels) {
    check_format(pcm_bytes.size(), sample_rate, channels);
    std::string wav(WAV_HEADER_BYTES + pcm_bytes.size(), '\0');
    write_header(wav.data(), pcm_bytes.size(), sample_rate, channels);
    std::memcpy(wav.data() + WAV_HEADER_BYTES, pcm_bytes.data(), pcm_bytes.size());
    return wav;
}

CloudWav wav_of(const core::AudioBatch& batch) {
    return CloudWavBuilder::of_pcm(pcm_of(batch.pcm_bytes), batch.sample_rate);
}

CloudWav wav_of(const core::SpeakerTurn& turn) {
    if (turn.audio_path && turn.audio_start_seconds && turn.audio_end_seconds)
        return CloudWavBuilder::of_stretch(turn);
    return CloudWavBuilder::of_pcm(pcm_of(turn.pcm_bytes), turn.sample_rate);
}

}  // namespace tindrel::cloud
