#pragma once

// The samples of the extracted WAV file of a media analysis, read where they lie in the file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "recognition/media/media_analysis.h"

namespace tindrel::recognition::internal {

// The frame count of an extracted WAV file that is mono 16-bit 16 kHz PCM; MediaWavError
// "Extracted audio has an unexpected WAV format." for any other format, or naming why it cannot be
// read.
long long checked_wav_frames(const std::filesystem::path& wav_path);

// The file's PCM mapped read-only into memory: the file has just been written, so its pages are
// in the cache and the analysis reads them there instead of copying hours of audio into a buffer
// of its own. The same format check and errors as read_wav_pcm; a file whose data cannot be
// mapped (no plain data chunk, or a big-endian machine) is read by read_wav_pcm instead.
class MediaWavView {
public:
    explicit MediaWavView(const std::filesystem::path& wav_path);
    ~MediaWavView();
    MediaWavView(const MediaWavView&) = delete;
    MediaWavView& operator=(const MediaWavView&) = delete;

    std::span<const std::uint8_t> pcm() const { return pcm_; }
    double duration_seconds() const { return duration_seconds_; }

private:
    void* mapping_ = nullptr;
    std::size_t mapping_size_ = 0;
    WavPcm read_{};
    std::span<const std::uint8_t> pcm_{};
    double duration_seconds_ = 0.0;
};

}  // namespace tindrel::recognition::internal
