#pragma once

// WAV files of the timed decodes: a stretch of a source WAV cut into a temporary WAV of its own
// (the windowed Whisper decode and the Parakeet runner recognise such cuts), and the facts of a
// source WAV as its header states them.

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "recognition/internal/owned_temporary_file.h"
#include "recognition/timed_windows.h"

namespace tindrel::recognition::internal {

struct TimedMediaWindowCut {
    OwnedTemporaryFile file;
    double actual_start = 0.0;     // seconds on the source's clock: start frame / rate
    double actual_duration = 0.0;  // (end frame - start frame) / rate
};

// Cuts [decode_start, decode_end] of the source WAV (frames rounded to the nearest, halves to
// even, clamped into the file) into a new temporary file "tindrel-window-*.wav" (created
// exclusively, owner-only) with the source's channel count, sample width and rate. A source that
// cannot be read, a rate that is not positive ("Referenced audio has an invalid sample rate.") and
// an empty stretch ("Referenced audio window contains no samples.") are runtime errors; the
// temporary file is gone before any error leaves.
TimedMediaWindowCut write_timed_media_decode_window(const std::filesystem::path& audio_path,
                                                    const TimedMediaDecodeWindow& window);

// The source cannot be opened or read as audio; the text is the reader's own.
class WavReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WavFacts {
    bool riff_wave = false;  // a RIFF/WAVE container (not another format the reader knows)
    bool integer_pcm = false;  // uncompressed integer samples
    int sample_width_bytes = 0;  // of integer PCM samples; 0 otherwise
    int channels = 0;
    int sample_rate = 0;
    long long frames = 0;
};

// The header facts of an audio file; WavReadError when it cannot be opened as audio.
WavFacts inspect_wav(const std::filesystem::path& path);

}  // namespace tindrel::recognition::internal
