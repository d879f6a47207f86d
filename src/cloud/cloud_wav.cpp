#include "cloud/cloud_wav.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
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
    // Ordinary pages, never zeroed first. Huge pages would save page faults, but on a machine whose
    // memory is full of file cache the kernel first compacts memory to find them, which made an
    // hour-long chunk read at about half the speed of its upload.
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::atomic<std::size_t> written{0};
    std::atomic<bool> finished{false};  // every byte written, or the read failed or was stopped
    std::exception_ptr failure;         // set before `finished`
    std::string sha256;                 // made by the hashing thread, else when first wanted
    // A short stretch of a kept recording is read on the thread that first wants its bytes.
    std::shared_ptr<core::Pcm16WavStretch> unread;
    std::string path;
    bool read_alongside = false;  // a thread of its own reads it
    std::once_flag read;
    std::once_flag joined;
    std::once_flag hashed;
    std::mutex progress_mutex;  // with `progress`: wakes the hashing thread
    std::condition_variable_any progress;
    std::jthread hasher;
    std::jthread reader;  // last: it is stopped and joined first, before the hasher and the bytes

    explicit Body(std::size_t length) : bytes(std::make_unique_for_overwrite<char[]>(length)), size(length) {}
    std::string_view view() const { return {bytes.get(), size}; }
    void advance(std::size_t now_written) {
        written.store(now_written, std::memory_order_release);
        wake_hasher();
    }
    void finish(std::exception_ptr error = nullptr) {
        if (!error) written.store(size, std::memory_order_release);
        failure = std::move(error);
        finished.store(true, std::memory_order_release);
        wake_hasher();
    }
    void stop() {
        finished.store(true, std::memory_order_release);
        wake_hasher();
    }
    void wake_hasher() {
        { std::lock_guard lock(progress_mutex); }  // a waiter between its check and its sleep sees it
        progress.notify_one();
    }
};

namespace {

// From this size (about four minutes of 16 kHz audio) a stretch of a kept recording is read on a
// thread of its own while its first bytes already go up, and hashed on another one behind it.
// Smaller ones are read when first wanted, on the thread that wants them: that takes a fraction of
// a millisecond, and on a busy machine a new thread may wait about as long for a processor.
constexpr std::size_t READ_ALONGSIDE_FROM_BYTES = std::size_t{8} << 20;
// The hashing thread looks for a stop between pieces of this size.
constexpr std::size_t HASH_PIECE_BYTES = std::size_t{4} << 20;

}  // namespace

// Friends of CloudWav build it; the buffer is left unfilled until its bytes are written once.
struct CloudWavBuilder {
    // Reads up to `frames` frames of the stretch behind the header, telling how far it got after
    // each block; the frames read.
    static std::size_t read_stretch(core::Pcm16WavStretch& stretch, std::size_t frames, CloudWav::Body& body,
                                    const std::stop_token& stop) {
        // Samples go straight to their place behind the header (4-byte aligned there).
        auto* samples = reinterpret_cast<std::int16_t*>(body.bytes.get() + WAV_HEADER_BYTES);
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
            done += read;
            body.advance(WAV_HEADER_BYTES + done * 2);
        }
        return done;
    }

    // Reads the whole stretch; its length is known and may have been sent, so a recording that
    // shrank meanwhile fails.
    static void read_all(CloudWav::Body& body, core::Pcm16WavStretch& stretch, const std::stop_token& stop) {
        const auto frames = static_cast<std::size_t>(stretch.frames());
        const std::size_t done = read_stretch(stretch, frames, body, stop);
        if (stop.stop_requested()) return body.stop();  // dropped unsent: no one waits
        if (done < frames)
            throw std::runtime_error("The referenced audio " + body.path + " ended while it was read");
        body.finish();
    }

    // Reads the stretch on a thread of its own; false when no thread is to be had.
    static bool read_alongside(CloudWav::Body& body, std::shared_ptr<core::Pcm16WavStretch> stretch) {
        try {
            body.reader = std::jthread(
                core::logged_thread("cloud-wav-read", [&body, stretch](const std::stop_token& stop) {
                    try {
                        read_all(body, *stretch, stop);
                    } catch (...) {
                        body.finish(std::current_exception());
                    }
                }));
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    // Hashes the bytes on a thread of its own as the reading thread writes them: reading a block
    // takes about as long as hashing it, so the two together kept up with the upload only barely.
    // Without a thread the digest is made when first wanted.
    static void hash_alongside(CloudWav::Body& body) {
        try {
            body.hasher = std::jthread(core::logged_thread("cloud-wav-hash", [&body](const std::stop_token& stop) {
                core::Sha256 digest;
                std::size_t hashed = 0;
                while (!stop.stop_requested()) {
                    const std::size_t written = body.written.load(std::memory_order_acquire);
                    if (written > hashed) {
                        const std::size_t piece = std::min(written - hashed, HASH_PIECE_BYTES);
                        digest.update(body.view().substr(hashed, piece));
                        hashed += piece;
                        continue;
                    }
                    if (body.finished.load(std::memory_order_acquire)) break;
                    std::unique_lock lock(body.progress_mutex);
                    if (!body.progress.wait(lock, stop, [&] {
                            return body.finished.load(std::memory_order_acquire) ||
                                   body.written.load(std::memory_order_acquire) > hashed;
                        }))
                        return;
                }
                if (!body.failure && hashed == body.size) body.sha256 = digest.hex_digest();
            }));
        } catch (const std::system_error&) {
            // no thread to be had: sha256() makes the digest
        }
    }

    static CloudWav of_pcm(std::string_view pcm, int sample_rate) {
        check_format(pcm.size(), sample_rate, 1);
        CloudWav wav;
        wav.body_ = std::make_unique<CloudWav::Body>(WAV_HEADER_BYTES + pcm.size());
        CloudWav::Body& body = *wav.body_;
        write_header(body.bytes.get(), pcm.size(), sample_rate, 1);
        std::memcpy(body.bytes.get() + WAV_HEADER_BYTES, pcm.data(), pcm.size());
        body.finish();
        return wav;
    }

    static CloudWav of_stretch(const core::SpeakerTurn& turn) {
        // Opened here, so a recording that cannot be opened fails before anything is sent.
        auto stretch = std::make_shared<core::Pcm16WavStretch>(
            *turn.audio_path, turn.sample_rate, *turn.audio_start_seconds, *turn.audio_end_seconds);
        const auto frames = static_cast<std::size_t>(stretch->frames());
        check_format(frames * 2, turn.sample_rate, 1);
        CloudWav wav;
        wav.body_ = std::make_unique<CloudWav::Body>(WAV_HEADER_BYTES + frames * 2);
        CloudWav::Body& body = *wav.body_;
        write_header(body.bytes.get(), frames * 2, turn.sample_rate, 1);
        body.written.store(WAV_HEADER_BYTES, std::memory_order_release);
        body.path = *turn.audio_path;
        if (body.size >= READ_ALONGSIDE_FROM_BYTES && read_alongside(body, stretch)) {
            body.read_alongside = true;
            hash_alongside(body);
            return wav;
        }
        body.unread = std::move(stretch);
        return wav;
    }
};

CloudWav::CloudWav() = default;
CloudWav::~CloudWav() = default;
CloudWav::CloudWav(CloudWav&&) noexcept = default;
CloudWav& CloudWav::operator=(CloudWav&&) noexcept = default;

void CloudWav::read() const {
    if (!body_ || body_->read_alongside) return;
    std::call_once(body_->read, [this] {
        if (!body_->unread) return;
        try {
            CloudWavBuilder::read_all(*body_, *body_->unread, {});
        } catch (...) {
            body_->finish(std::current_exception());
        }
        body_->unread.reset();  // the file closes
    });
    if (body_->failure) std::rethrow_exception(body_->failure);
}

void CloudWav::wait_until_read() const {
    read();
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
    read();  // unless a thread of its own reads it
    const std::size_t written = body_->written.load(std::memory_order_acquire);
    if (written < body_->size && body_->finished.load(std::memory_order_acquire) && body_->failure)
        std::rethrow_exception(body_->failure);
    return written;
}

std::size_t CloudWav::size() const {
    return body_ ? body_->size : 0;
}

const std::string& CloudWav::sha256() const {
    static const std::string none;
    if (!body_) return none;
    wait_until_read();
    std::call_once(body_->hashed, [this] {
        if (body_->hasher.joinable()) body_->hasher.join();
        if (body_->sha256.empty()) body_->sha256 = core::sha256_hex(body_->view());
    });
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
