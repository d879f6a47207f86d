#include "cloud/cloud_wav.h"

#include <algorithm>
#include <atomic>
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
    std::atomic<std::size_t> written{0};
    std::atomic<bool> finished{false};  // every byte written and hashed, or the read failed
    std::exception_ptr failure;         // set before `finished`
    std::string sha256;                 // set before `finished`
    std::once_flag joined;
    std::jthread reader;  // last: it is stopped and joined before the bytes go

    std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
    void finish(std::string digest) {
        sha256 = std::move(digest);
        written.store(bytes.size(), std::memory_order_release);
        finished.store(true, std::memory_order_release);
    }
};

namespace {

// From this size (about four minutes of 16 kHz audio) a stretch of a kept recording is read and
// hashed on a thread of its own while its first bytes already go up. Smaller ones are read at
// once: that takes a few milliseconds at most, and on a busy machine a new thread may wait about
// as long for a processor.
constexpr std::size_t READ_ALONGSIDE_FROM_BYTES = std::size_t{8} << 20;

}  // namespace

// Friends of CloudWav build it; the buffer is left unfilled until its bytes are written once.
struct CloudWavBuilder {
    // Reads up to `frames` frames of the stretch behind the header, hashing each block while it
    // is still in the cache and telling how far it got; the frames read.
    static std::size_t read_stretch(core::Pcm16WavStretch& stretch, std::size_t frames, core::Sha256& digest,
                                    CloudWav::Body& body, const std::stop_token& stop) {
        // Samples go straight to their place behind the header (4-byte aligned there).
        auto* samples = reinterpret_cast<std::int16_t*>(body.bytes.data() + WAV_HEADER_BYTES);
        std::size_t done = 0;
        while (done < frames && !stop.stop_requested()) {
            const std::size_t read = stretch.read(samples + done, std::min(READ_FRAMES, frames - done));
            if (read == 0) break;  // a file shorter than its header says ends the stretch early
            if constexpr (std::endian::native == std::endian::big) {
                for (std::size_t i = done; i < done + read; ++i) {
                    const auto sample = static_cast<std::uint16_t>(samples[i]);
                    samples[i] =
                        static_cast<std::int16_t>(static_cast<std::uint16_t>((sample << 8) | (sample >> 8)));
                }
            }
            digest.update(std::string_view(reinterpret_cast<const char*>(samples + done), read * 2));
            done += read;
            body.written.store(WAV_HEADER_BYTES + done * 2, std::memory_order_release);
        }
        return done;
    }

    static CloudWav of_pcm(std::string_view pcm, int sample_rate) {
        check_format(pcm.size(), sample_rate, 1);
        CloudWav wav;
        wav.body_ = std::make_unique<CloudWav::Body>();
        CloudWav::Body& body = *wav.body_;
        body.bytes = core::worker::Payload(WAV_HEADER_BYTES + pcm.size());
        auto* out = reinterpret_cast<char*>(body.bytes.data());
        write_header(out, pcm.size(), sample_rate, 1);
        std::memcpy(out + WAV_HEADER_BYTES, pcm.data(), pcm.size());
        body.finish(core::sha256_hex(body.view()));
        return wav;
    }

    static CloudWav of_stretch(const core::SpeakerTurn& turn) {
        // Opened here, so a recording that cannot be opened fails before anything is sent.
        auto stretch = std::make_shared<core::Pcm16WavStretch>(
            *turn.audio_path, turn.sample_rate, *turn.audio_start_seconds, *turn.audio_end_seconds);
        const auto frames = static_cast<std::size_t>(stretch->frames());
        check_format(frames * 2, turn.sample_rate, 1);
        CloudWav wav;
        wav.body_ = std::make_unique<CloudWav::Body>();
        CloudWav::Body& body = *wav.body_;
        body.bytes = core::worker::Payload(WAV_HEADER_BYTES + frames * 2);
        write_header(reinterpret_cast<char*>(body.bytes.data()), frames * 2, turn.sample_rate, 1);
        body.written.store(WAV_HEADER_BYTES, std::memory_order_release);
        auto digest = std::make_shared<core::Sha256>();
        digest->update(body.view().substr(0, WAV_HEADER_BYTES));
        if (body.bytes.size() >= READ_ALONGSIDE_FROM_BYTES) {
            try {
                body.reader = std::jthread(core::logged_thread(
                    "cloud-wav-read",
                    [&body, stretch, digest, frames, path = *turn.audio_path](const std::stop_token& stop) {
                        try {
                            // Its length went out with the first bytes: a recording that shrinks
                            // meanwhile fails the upload.
                            if (read_stretch(*stretch, frames, *digest, body, stop) < frames) {
                                if (stop.stop_requested()) return;  // dropped unsent: no one waits
                                throw std::runtime_error("The referenced audio " + path +
                                                         " ended while it was read");
                            }
                            body.finish(digest->hex_digest());
                        } catch (...) {
                            body.failure = std::current_exception();
                            body.finished.store(true, std::memory_order_release);
                        }
                    }));
                return wav;
            } catch (const std::system_error&) {
                // no thread to be had: the stretch is read here
            }
        }
        const std::size_t done = read_stretch(*stretch, frames, *digest, body, {});
        if (done == frames) {
            body.finish(digest->hex_digest());
        } else {
            // What the file holds goes, under a header of the true length.
            check_format(done * 2, turn.sample_rate, 1);
            body.bytes.resize(WAV_HEADER_BYTES + done * 2);
            write_header(reinterpret_cast<char*>(body.bytes.data()), done * 2, turn.sample_rate, 1);
            body.finish(core::sha256_hex(body.view()));
        }
        return wav;
    }
};

CloudWav::CloudWav() = default;
CloudWav::~CloudWav() = default;
CloudWav::CloudWav(CloudWav&&) noexcept = default;
CloudWav& CloudWav::operator=(CloudWav&&) noexcept = default;

void CloudWav::wait_until_read() const {
    std::call_once(body_->joined, [this] {
        if (body_->reader.joinable()) body_->reader.join();
    });
    if (body_->failure) std::rethrow_exception(body_->failure);
}

std::string_view CloudWav::bytes() const {
    if (!body_) return {};
    wait_until_read();
    return body_->view();
}

std::string_view CloudWav::unfinished_bytes() const {
    return body_ ? body_->view() : std::string_view();
}

std::size_t CloudWav::written() const {
    if (!body_) return 0;
    const std::size_t written = body_->written.load(std::memory_order_acquire);
    if (written < body_->bytes.size() && body_->finished.load(std::memory_order_acquire) && body_->failure)
        std::rethrow_exception(body_->failure);
    return written;
}

std::size_t CloudWav::size() const {
    return body_ ? body_->bytes.size() : 0;
}

const std::string& CloudWav::sha256() const {
    static const std::string none;
    if (!body_) return none;
    wait_until_read();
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
