/*
 * Turns recorded speech into a finished temporary WAV that the caller owns. Audio held in memory
 * is decoded from bytes to samples and written in one go, while a turn that points into a recorded
 * file is copied block by block. Both paths go through one writer, which must be finished before
 * the file is handed over. Failures surface as exceptions, and the file handle held by the writer
 * then removes the partial file.
 */
#include "recognition/temp_wav.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/wav_stretch.h"
#include "recognition/internal/sndfile_handle.h"

namespace tindrel::recognition {

namespace {

using internal::COPY_FRAMES;
using internal::SndfileHandle;

// A temporary WAV open for writing 16-bit mono frames at `rate`.
class WavWriter {
public:
    explicit WavWriter(int rate) {
        // Checked before the temporary file is created, so a bad rate leaves nothing to remove.
        if (rate <= 0) throw std::runtime_error("Cannot write a WAV with the sample rate " + std::to_string(rate) + ".");
        file_ = internal::create_temporary_wav(TEMP_WAV_PREFIX, descriptor_);
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = core::CHANNELS;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        // SF_FALSE leaves the descriptor's ownership here, so closing the sound handle does not
        // close it a second time.
        handle_.reset(sf_open_fd(descriptor_.get(), SFM_WRITE, &info, SF_FALSE));
        if (!handle_) fail(sf_strerror(nullptr));
    }

    void write(const std::int16_t* frames, sf_count_t count) {
        if (count > 0 && sf_writef_short(handle_.get(), frames, count) != count) fail(sf_strerror(handle_.get()));
    }

    // The finished file; until then, a failure removes it.
    TemporaryWav finish() {
        // Closing completes the WAV header, so its result counts as a write error. The handle is
        // released first so that the destructor cannot close it again.
        if (sf_close(handle_.release()) != 0) fail("the header could not be written");
        descriptor_.reset();
        return std::move(file_);
    }

private:
    [[noreturn]] void fail(const std::string& reason) const {
        throw std::runtime_error("Cannot write the temporary WAV " + file_.path().string() + ": " + reason);
    }

    // Members are destroyed in reverse order: on a failure the sound handle closes while its
    // descriptor is still open.
    core::UniqueFd descriptor_;
    TemporaryWav file_;
    SndfileHandle handle_;
};

TemporaryWav wav_of_pcm(const core::PcmBytes& pcm, int rate) {
    WavWriter writer(rate);
    const std::size_t count = pcm.size() / core::SAMPLE_WIDTH_BYTES;
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Samples are little-endian whatever the host: bytes 0x34 0x12 give 0x1234, or 4660, and
        // 0xFF 0xFF give -1.
        const auto low = static_cast<std::uint16_t>(pcm[2 * i]);
        const auto high = static_cast<std::uint16_t>(pcm[2 * i + 1]);
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    }
    writer.write(samples.data(), static_cast<sf_count_t>(count));
    return writer.finish();
}

TemporaryWav wav_of_reference(const core::SpeakerTurn& turn) {
    // Opened before the writer, so an unusable reference fails before a temporary file exists. The
    // caller must have checked the three optionals.
    core::Pcm16WavStretch stretch(*turn.audio_path, turn.sample_rate, *turn.audio_start_seconds,
                                  *turn.audio_end_seconds);
    WavWriter writer(turn.sample_rate);
    const std::int64_t block = std::min<std::int64_t>(stretch.frames(), COPY_FRAMES);
    std::vector<std::int16_t> buffer(static_cast<std::size_t>(block));
    while (const std::size_t read = stretch.read(buffer.data(), buffer.size()))
        writer.write(buffer.data(), static_cast<sf_count_t>(read));
    return writer.finish();
}

}  // namespace

TemporaryWav write_temp_wav(const core::AudioBatch& batch) {
    return wav_of_pcm(batch.pcm_bytes, batch.sample_rate);
}

TemporaryWav write_temp_wav(const core::SpeakerTurn& turn) {
    if (turn.audio_path && turn.audio_start_seconds && turn.audio_end_seconds) return wav_of_reference(turn);
    return wav_of_pcm(turn.pcm_bytes, turn.sample_rate);
}

}  // namespace tindrel::recognition
