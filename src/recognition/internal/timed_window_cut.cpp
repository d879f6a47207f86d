/*
 * Cuts a stretch of an audio file into a temporary WAV through libsndfile, and reads the header
 * facts of an audio file. A cut opens the source, turns the window's seconds into a clamped frame
 * range, seeks to it, chooses a target encoding and copies the frames block by block. It then
 * closes the target and reports the times that the copied frames really cover. Trouble with
 * reading the source surfaces as WavReadError; a bad rate, an empty range or a failed write is a
 * plain std::runtime_error.
 */
#include "recognition/internal/timed_window_cut.h"

#include <sndfile.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/child_process.h"
#include "core/numbers.h"
#include "recognition/internal/sndfile_handle.h"

namespace tindrel::recognition::internal {

namespace fs = std::filesystem;

namespace {

struct OpenedAudio {
    SndfileHandle handle;
    // Zeroed because libsndfile expects the format field to be 0 when a file is opened for
    // reading.
    SF_INFO info{};
};

OpenedAudio open_audio(const fs::path& path) {
    OpenedAudio opened;
    opened.handle.reset(sf_open(path.c_str(), SFM_READ, &opened.info));
    // No handle exists after a failed open, so the reason is asked for with a null handle.
    if (!opened.handle) throw WavReadError(sf_strerror(nullptr));
    return opened;
}

int subtype_of(const SF_INFO& info) {
    // The mask drops the container and byte-order bits, leaving only the sample encoding.
    return info.format & SF_FORMAT_SUBMASK;
}

// Bytes per sample, with 0 standing for "not integer PCM"; inspect_wav derives both of its PCM
// facts from this one value.
int integer_sample_width(int subtype) {
    switch (subtype) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return 1;
        case SF_FORMAT_PCM_16:
            return 2;
        case SF_FORMAT_PCM_24:
            return 3;
        case SF_FORMAT_PCM_32:
            return 4;
        default:
            return 0;
    }
}

// The WAV encoding that keeps the source's samples as they are (WAV has no signed 8-bit form;
// encoded sources are written as 16-bit PCM).
int cut_subtype(int source_subtype) {
    switch (source_subtype) {
        case SF_FORMAT_PCM_S8:
            return SF_FORMAT_PCM_U8;
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
            return source_subtype;
        default:
            return SF_FORMAT_PCM_16;
    }
}

// These overloads let copy_frames pick the libsndfile call from its buffer's sample type.
sf_count_t read_frames(SNDFILE* file, int* data, sf_count_t frames) {
    return sf_readf_int(file, data, frames);
}
sf_count_t read_frames(SNDFILE* file, double* data, sf_count_t frames) {
    return sf_readf_double(file, data, frames);
}
sf_count_t write_frames(SNDFILE* file, const int* data, sf_count_t frames) {
    return sf_writef_int(file, data, frames);
}
sf_count_t write_frames(SNDFILE* file, const double* data, sf_count_t frames) {
    return sf_writef_double(file, data, frames);
}

// Integer samples pass as 32-bit integers and float samples as doubles: both are exact.
template <typename Sample>
void copy_frames(SNDFILE* source, SNDFILE* target, sf_count_t frames, int channels, const fs::path& target_path) {
    // Sized for the largest step, in samples rather than frames: 100000 stereo frames need 131072
    // samples and are copied in steps of 65536 and 34464 frames.
    std::vector<Sample> buffer(static_cast<std::size_t>(std::min(frames, COPY_FRAMES) * channels));
    while (frames > 0) {
        const sf_count_t step = std::min(frames, COPY_FRAMES);
        // A short read means that the data ends before the frame count of the header, which is an
        // error here and not a shorter cut.
        if (read_frames(source, buffer.data(), step) != step) throw WavReadError("Referenced audio ended early.");
        if (write_frames(target, buffer.data(), step) != step) {
            throw std::runtime_error("Cannot write the audio window " + target_path.string() + ": " + sf_strerror(target));
        }
        frames -= step;
    }
}

// Clamps while the value is still a double, so a time far outside the file cannot overflow the
// conversion to an integer. `lowest` must not exceed `frames`.
long long frame_at(double seconds, int rate, long long lowest, long long frames) {
    return core::round_half_even(std::clamp(seconds * rate, static_cast<double>(lowest), static_cast<double>(frames)));
}

}  // namespace

TimedMediaWindowCut write_timed_media_decode_window(const fs::path& audio_path, const TimedMediaDecodeWindow& window) {
    core::UniqueFd descriptor;
    TimedMediaWindowCut cut{.file = create_temporary_wav("tindrel-window-", descriptor)};

    OpenedAudio source = open_audio(audio_path);
    const int rate = source.info.samplerate;
    if (rate <= 0) throw std::runtime_error("Referenced audio has an invalid sample rate.");
    const long long frames = source.info.frames;
    const long long start = frame_at(window.decode_start, rate, 0, frames);
    // With `start` as the lower bound, an end before the start gives an empty range and not a
    // negative one. A window wholly behind the file clamps both ends to `frames` and is refused as
    // empty too.
    const long long end = frame_at(window.decode_end, rate, start, frames);
    if (end <= start) throw std::runtime_error("Referenced audio window contains no samples.");
    if (sf_seek(source.handle.get(), start, SEEK_SET) != start) throw WavReadError("Referenced audio cannot be sought.");

    const int subtype = cut_subtype(subtype_of(source.info));
    SF_INFO target_info{};
    target_info.samplerate = rate;
    target_info.channels = source.info.channels;
    target_info.format = SF_FORMAT_WAV | subtype;
    // SF_FALSE leaves the descriptor with its UniqueFd; with SF_TRUE it would be closed twice.
    SndfileHandle target(sf_open_fd(descriptor.get(), SFM_WRITE, &target_info, SF_FALSE));
    if (!target) {
        throw std::runtime_error("Cannot write the audio window " + cut.file.path().string() + ": " + sf_strerror(nullptr));
    }
    if (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE) {
        copy_frames<double>(source.handle.get(), target.get(), end - start, target_info.channels, cut.file.path());
    } else {
        copy_frames<int>(source.handle.get(), target.get(), end - start, target_info.channels, cut.file.path());
    }
    // Closed by hand because the handle's deleter drops the result of sf_close, and a failure to
    // finish the file may show only here.
    if (sf_close(target.release()) != 0) {
        throw std::runtime_error("Cannot write the audio window " + cut.file.path().string() + ".");
    }
    // Taken from the frames and not from the request: at 16000 Hz a start of 1.00001 s falls on
    // frame 16000 and is reported as 1.0.
    cut.actual_start = static_cast<double>(start) / rate;
    cut.actual_duration = static_cast<double>(end - start) / rate;
    return cut;
}

WavFacts inspect_wav(const fs::path& path) {
    const OpenedAudio audio = open_audio(path);
    const int major = audio.info.format & SF_FORMAT_TYPEMASK;
    const int width = integer_sample_width(subtype_of(audio.info));
    // WAVEX is the extensible header form of the same RIFF/WAVE container, so both count.
    return WavFacts{
        .riff_wave = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX,
        .integer_pcm = width != 0,
        .sample_width_bytes = width,
        .channels = audio.info.channels,
        .sample_rate = audio.info.samplerate,
        .frames = audio.info.frames,
    };
}

}  // namespace tindrel::recognition::internal
