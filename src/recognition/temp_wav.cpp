#include "recognition/temp_wav.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/numbers.h"
#include "recognition/internal/sndfile_handle.h"

namespace tindrel::recognition {

namespace fs = std::filesystem;

namespace {

using internal::COPY_FRAMES;
using internal::SndfileHandle;

// A temporary WAV open for writing 16-bit mono frames at `rate`.
class WavWriter {
public:
    explicit WavWriter(int rate) {
        if (rate <= 0) throw std::runtime_error("Cannot write a WAV with the sample rate " + std::to_string(rate) + ".");
        file_ = internal::create_temporary_wav(TEMP_WAV_PREFIX, descriptor_);
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = core::CHANNELS;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        handle_.reset(sf_open_fd(descriptor_.get(), SFM_WRITE, &info, SF_FALSE));
        if (!handle_) fail(sf_strerror(nullptr));
    }

    void write(const std::int16_t* frames, sf_count_t count) {
        if (count > 0 && sf_writef_short(handle_.get(), frames, count) != count) fail(sf_strerror(handle_.get()));
    }

    // The finished file; until then, a failure removes it.
    TemporaryWav finish() {
        if (sf_close(handle_.release()) != 0) fail("the header could not be written");
        descriptor_.reset();
        return std::move(file_);
    }

private:
    [[noreturn]] void fail(const std::string& reason) const {
        throw std::runtime_error("Cannot write the temporary WAV " + file_.path().string() + ": " + reason);
    }

    core::UniqueFd descriptor_;
    TemporaryWav file_;
    SndfileHandle handle_;
};

TemporaryWav wav_of_pcm(const core::PcmBytes& pcm, int rate) {
    WavWriter writer(rate);
    const std::size_t count = pcm.size() / core::SAMPLE_WIDTH_BYTES;
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto low = static_cast<std::uint16_t>(pcm[2 * i]);
        const auto high = static_cast<std::uint16_t>(pcm[2 * i + 1]);
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    }
    writer.write(samples.data(), static_cast<sf_count_t>(count));
    return writer.finish();
}

bool is_mono_pcm16(const SF_INFO& info, int rate) {
    const int major = info.format & SF_FORMAT_TYPEMASK;
    return (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 &&
           info.channels == core::CHANNELS && info.samplerate == rate;
}

sf_count_t frame_at(double seconds, int rate, sf_count_t lowest, sf_count_t frames) {
    const double position = seconds * rate;
    if (!(position >= static_cast<double>(lowest))) return lowest;  // NaN too
    if (position >= static_cast<double>(frames)) return frames;
    return std::clamp<sf_count_t>(core::round_half_even(position), lowest, frames);
}

TemporaryWav wav_of_reference(const core::SpeakerTurn& turn) {
    const fs::path source_path = *turn.audio_path;
    SF_INFO info{};
    const SndfileHandle source(sf_open(source_path.c_str(), SFM_READ, &info));
    if (!source) {
        throw std::runtime_error("Cannot read the referenced audio " + source_path.string() + ": " + sf_strerror(nullptr));
    }
    if (!is_mono_pcm16(info, turn.sample_rate)) throw std::runtime_error(UNEXPECTED_WAV_FORMAT_MESSAGE);
    const sf_count_t start = frame_at(*turn.audio_start_seconds, turn.sample_rate, 0, info.frames);
    const sf_count_t end = frame_at(*turn.audio_end_seconds, turn.sample_rate, start, info.frames);

    WavWriter writer(turn.sample_rate);
    if (end > start && sf_seek(source.get(), start, SEEK_SET) != start) {
        throw std::runtime_error("Cannot seek in the referenced audio " + source_path.string() + ".");
    }
    std::vector<std::int16_t> buffer(static_cast<std::size_t>(std::min(end - start, COPY_FRAMES)));
    for (sf_count_t left = end - start; left > 0;) {
        const sf_count_t read = sf_readf_short(source.get(), buffer.data(), std::min(left, COPY_FRAMES));
        if (read <= 0) break;  // a file shorter than its header says ends the stretch
        writer.write(buffer.data(), read);
        left -= read;
    }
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
