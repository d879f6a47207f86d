#pragma once

// Test audio in the formats the Windows and macOS devices deliver, and a source that delivers it
// as a device would: in real time from the moment it opens (what was heard waits to be read; a
// late reader finds a backlog), with pauses in which nothing at all is delivered, as a WASAPI
// loopback device delivers nothing while nothing plays.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"

namespace tindrel::audio::testing {

enum class NativeSample { int16, float32 };

struct NativeSpec {
    int rate = 48000;
    int channels = 2;
    NativeSample sample = NativeSample::int16;

    int bytes_per_frame() const { return channels * (sample == NativeSample::float32 ? 4 : 2); }
};

// The speech of spoken_pcm() (espeak-ng, trimmed), made by sox straight into `spec`: interleaved
// little-endian samples.
core::PcmBytes spoken_native(const NativeSpec& spec);

// `seconds` of digital silence in `spec`.
core::PcmBytes silent_native(const NativeSpec& spec, double seconds);

// Interleaved frames made planar: every channel's samples one after another.
core::PcmBytes planar(const core::PcmBytes& interleaved, const NativeSpec& spec);

// The 16 kHz mono speech as samples, for finding a batch's audio in it.
std::vector<std::int16_t> spoken_samples_16k();

// Parts of audio, each followed by a pause in which nothing is delivered.
struct PacedPart {
    core::PcmBytes pcm;  // whole frames of the source's format
    double pause_after = 0.0;
};

class PacedSource {
public:
    // `real_time` false: everything counts as heard at once (a source at full speed).
    PacedSource(std::vector<PacedPart> parts, int rate, int bytes_per_frame, bool real_time = true);

    // The moment the device starts hearing (the stream opened); a second call does nothing.
    void begin();
    bool begun() const;
    // Wall-clock time at which part `k` starts being heard (after begin()).
    double part_started_at(std::size_t k) const;
    std::int64_t total_frames() const { return total_frames_; }
    int rate() const { return rate_; }

    // Waits until `count` frames from `from` have been heard, or `give_up` says so (checked every
    // few ms), or the audio is over; then the bytes heard of them (fewer at the end, none after).
    core::PcmBytes take(std::int64_t from, std::int64_t count, const std::function<bool()>& give_up);
    // Frames heard by now from `from` on (what a read could take without waiting).
    std::int64_t heard_from(std::int64_t from) const;

private:
    std::int64_t heard_by(double wall) const;

    std::vector<PacedPart> parts_;
    std::vector<std::int64_t> first_frame_;  // of each part
    int rate_;
    int bytes_per_frame_;
    bool real_time_;
    std::int64_t total_frames_ = 0;
    mutable std::mutex mutex_;
    std::optional<double> begun_at_;
};

}  // namespace tindrel::audio::testing
