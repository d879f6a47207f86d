/*
 * Reads a bounded run of samples from a WAV file. The constructor opens the file, checks its
 * format and turns the two times into frame numbers; read() then hands out the frames between them
 * and moves position_ forward until it meets end_. The library handle is positioned only by the
 * first read that needs data, and later reads continue from where it stands.
 */
#include "core/wav_stretch.h"

#include <sndfile.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/constants.h"
#include "core/numbers.h"

namespace tindrel::core {

namespace fs = std::filesystem;

namespace {

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

bool is_mono_pcm16(const SF_INFO& info, int rate) {
    const int major = info.format & SF_FORMAT_TYPEMASK;
    return (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) &&
           (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 && info.channels == CHANNELS &&
           info.samplerate == rate;
}

// Both range checks come before the rounding, so NaN, infinite or huge times are not converted to
// an integer. At 16000 Hz in a long enough file, a start of 2 s gives frame 32000; an end of 1 s,
// passed with that start as lowest, also gives 32000, hence an empty stretch.
sf_count_t frame_at(double seconds, int rate, sf_count_t lowest, sf_count_t frames) {
    const double position = seconds * rate;
    if (!(position >= static_cast<double>(lowest))) return lowest;  // NaN too
    if (position >= static_cast<double>(frames)) return frames;
    return std::clamp<sf_count_t>(round_half_even(position), lowest, frames);
}

}  // namespace

struct Pcm16WavStretch::File {
    std::unique_ptr<SNDFILE, SndfileCloser> handle;
};

Pcm16WavStretch::Pcm16WavStretch(const fs::path& path, int sample_rate, double start_seconds,
                                 double end_seconds)
    : file_(std::make_unique<File>()), path_(path) {
    SF_INFO info{};
    file_->handle.reset(sf_open(path.c_str(), SFM_READ, &info));
    if (!file_->handle) {
        throw std::runtime_error("Cannot read the referenced audio " + path.string() + ": " +
                                 sf_strerror(nullptr));
    }
    if (!is_mono_pcm16(info, sample_rate)) throw std::runtime_error(UNEXPECTED_WAV_FORMAT_MESSAGE);
    start_ = frame_at(start_seconds, sample_rate, 0, info.frames);
    end_ = frame_at(end_seconds, sample_rate, start_, info.frames);
    position_ = start_;
}

// Defaulted here because unique_ptr can delete File only where the type is complete.
Pcm16WavStretch::~Pcm16WavStretch() = default;

std::size_t Pcm16WavStretch::read(std::int16_t* samples, std::size_t count) {
    if (position_ >= end_ || count == 0) return 0;
    if (!sought_) {
        if (sf_seek(file_->handle.get(), start_, SEEK_SET) != start_)
            throw std::runtime_error("Cannot seek in the referenced audio " + path_.string() + ".");
        sought_ = true;
    }
    const sf_count_t wanted = std::min<sf_count_t>(static_cast<sf_count_t>(count), end_ - position_);
    const sf_count_t got = sf_readf_short(file_->handle.get(), samples, wanted);
    if (got <= 0) {
        position_ = end_;  // a file shorter than its header says ends the stretch
        return 0;
    }
    position_ += got;
    return static_cast<std::size_t>(got);
}

}  // namespace tindrel::core
