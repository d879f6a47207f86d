/*
 * Makes speech and silence in device formats and delivers audio against the wall clock. One
 * espeak-ng recording is converted by sox once per format and kept, so callers asking for the same
 * format get equal bytes. PacedSource lays its parts out as a timeline: the constructor fixes
 * frame positions, begin() stamps the start, and heard_by() turns a wall-clock time into a frame
 * count on which take() and heard_from() rest. Its mutex guards only the start stamp, since the
 * parts and positions stay as constructed.
 */
#include "native_audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "core/wall_clock.h"
#include "spoken_audio.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace tindrel::audio::testing {

namespace {

using tindrel::testing::run_tool;

// Spoken by espeak-ng once per test program and kept as its own WAV.
const std::filesystem::path& spoken_wav() {
    // Static like the path below, because the WAV is read again for each new format.
    static tindrel::testing::TempDir folder;
    static const std::filesystem::path wav = [] {
        const auto path = folder / "speech.wav";
        run_tool({"espeak-ng", "-v", "en", "-w", path.string(),
                  "The quick brown fox jumps over the lazy dog. Nothing that is said in a call may be lost."});
        return path;
    }();
    return wav;
}

// Throws when the result is under one second. spoken_native() calls this with its lock held.
core::PcmBytes make_native(const NativeSpec& spec) {
    tindrel::testing::TempDir folder;
    const auto raw = folder / "speech.raw";
    const bool is_float = spec.sample == NativeSample::float32;
    run_tool({"sox", spoken_wav().string(), "-t", "raw", "-r", std::to_string(spec.rate), "-c",
              std::to_string(spec.channels), "-b", is_float ? "32" : "16", "-e",
              is_float ? "floating-point" : "signed-integer", "-L", raw.string(),
              // The same trim as the 16 kHz speech, so the two hold the same words from the same place.
              "silence", "1", "0.01", "1%", "reverse", "silence", "1", "0.01", "1%", "reverse"});
    std::ifstream in(raw, std::ios::binary);
    core::PcmBytes pcm{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Rounds down to whole frames: with 4-byte frames, 10 bytes become 8.
    pcm.resize(pcm.size() / static_cast<std::size_t>(spec.bytes_per_frame()) * static_cast<std::size_t>(spec.bytes_per_frame()));
    // 48 kHz stereo int16 needs 192,000 bytes. A raw file that could not be opened reads as empty
    // and ends here too.
    if (pcm.size() < static_cast<std::size_t>(spec.rate * spec.bytes_per_frame()))
        throw std::runtime_error("espeak-ng and sox made less than a second of speech");
    return pcm;
}

}  // namespace

// The lock is held while the audio is made, so a second thread waits for it instead of running sox
// again. If make_native() throws, nothing is stored and the next call tries anew. The caller gets
// a copy.
core::PcmBytes spoken_native(const NativeSpec& spec) {
    static std::mutex mutex;
    static std::map<std::tuple<int, int, int>, core::PcmBytes> made;
    std::lock_guard lock(mutex);
    const auto key = std::make_tuple(spec.rate, spec.channels, static_cast<int>(spec.sample));
    auto found = made.find(key);
    if (found == made.end()) found = made.emplace(key, make_native(spec)).first;
    return found->second;
}

// Rounds to whole frames before multiplying, so no sample is cut: 0.5 s at 44.1 kHz is 22,050
// frames. Zero bytes mean silence in both sample formats.
core::PcmBytes silent_native(const NativeSpec& spec, double seconds) {
    return core::PcmBytes(static_cast<std::size_t>(std::llround(seconds * spec.rate)) *
                              static_cast<std::size_t>(spec.bytes_per_frame()),
                          0);
}

// Needs at least one channel; a partial frame at the end is dropped.
core::PcmBytes planar(const core::PcmBytes& interleaved, const NativeSpec& spec) {
    const std::size_t width = spec.sample == NativeSample::float32 ? 4 : 2;
    const auto channels = static_cast<std::size_t>(spec.channels);
    const std::size_t frames = interleaved.size() / (width * channels);
    core::PcmBytes out(frames * width * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < channels; ++c) {
            // For three stereo frames, the right sample of frame 1 moves from position 3 (1 * 2 +
            // 1) to 4 (1 * 3 + 1).
            std::copy_n(interleaved.data() + (i * channels + c) * width, width, out.data() + (c * frames + i) * width);
        }
    }
    return out;
}

std::vector<std::int16_t> spoken_samples_16k() {
    const core::PcmBytes& pcm = spoken_pcm();
    std::vector<std::int16_t> samples(pcm.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8));
    return samples;
}

// Rate and frame size are raised to at least 1 because later code divides by them. Parts of 100
// and 50 frames give first frames 0 and 100 and a total of 150.
PacedSource::PacedSource(std::vector<PacedPart> parts, int rate, int bytes_per_frame, bool real_time)
    : parts_(std::move(parts)), rate_(std::max(1, rate)), bytes_per_frame_(std::max(1, bytes_per_frame)), real_time_(real_time) {
    for (const PacedPart& part : parts_) {
        first_frame_.push_back(total_frames_);
        total_frames_ += static_cast<std::int64_t>(part.pcm.size()) / bytes_per_frame_;
    }
}

void PacedSource::begin() {
    std::lock_guard lock(mutex_);
    // Only the first call sets the stamp; a later one would shift the whole timeline.
    if (!begun_at_) begun_at_ = core::wall_clock_seconds();
}

bool PacedSource::begun() const {
    std::lock_guard lock(mutex_);
    return begun_at_.has_value();
}

// Before begin() this is the offset from zero; a `k` past the last part gives the end of the last
// pause.
double PacedSource::part_started_at(std::size_t k) const {
    std::lock_guard lock(mutex_);
    double at = begun_at_.value_or(0.0);
    for (std::size_t j = 0; j < k && j < parts_.size(); ++j) {
        at += static_cast<double>(parts_[j].pcm.size() / static_cast<std::size_t>(bytes_per_frame_)) / rate_ +
              parts_[j].pause_after;
    }
    return at;
}

// Walks the timeline, using up each part's length and then its pause. At 100 Hz, with 100 frames
// and a 0.5 s pause first, 1.25 s gives 100 (in the pause) and 1.75 s gives 125.
std::int64_t PacedSource::heard_by(double wall) const {
    std::optional<double> begun;
    {
        std::lock_guard lock(mutex_);
        begun = begun_at_;
    }
    if (!begun) return 0;
    if (!real_time_) return total_frames_;
    double t = wall - *begun;
    for (std::size_t k = 0; k < parts_.size(); ++k) {
        const auto frames = static_cast<std::int64_t>(parts_[k].pcm.size()) / bytes_per_frame_;
        const double length = static_cast<double>(frames) / rate_;
        if (t < length) return first_frame_[k] + static_cast<std::int64_t>(std::floor(t * rate_));
        t -= length;
        if (t < parts_[k].pause_after) return first_frame_[k] + frames;
        t -= parts_[k].pause_after;
    }
    return total_frames_;
}

std::int64_t PacedSource::heard_from(std::int64_t from) const {
    // A position not yet reached counts as 0, not as a negative backlog.
    return std::max<std::int64_t>(0, heard_by(core::wall_clock_seconds()) - from);
}

// Waits for the whole range, cut at the end of the audio. When give_up answers true the result is
// empty, even if some frames were already heard. Before begin() nothing counts as heard, so the
// wait goes on.
core::PcmBytes PacedSource::take(std::int64_t from, std::int64_t count, const std::function<bool()>& give_up) {
    const std::int64_t until = std::min(total_frames_, from + std::max<std::int64_t>(0, count));
    while (heard_by(core::wall_clock_seconds()) < until) {
        if (give_up && give_up()) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    core::PcmBytes bytes;
    // Copies part by part: from 90, 20 frames over parts of 100 and 50 take 90 to 99 from the
    // first and 100 to 109 from the second. An empty part shares its first frame with the next one
    // and is passed over.
    for (std::int64_t frame = from; frame < until;) {
        // The part that holds `frame`.
        std::size_t k = 0;
        while (k + 1 < parts_.size() && first_frame_[k + 1] <= frame) ++k;
        const std::int64_t part_end = first_frame_[k] + static_cast<std::int64_t>(parts_[k].pcm.size()) / bytes_per_frame_;
        const std::int64_t to = std::min(until, part_end);
        const auto begin = parts_[k].pcm.begin() + (frame - first_frame_[k]) * bytes_per_frame_;
        bytes.insert(bytes.end(), begin, begin + (to - frame) * bytes_per_frame_);
        frame = to;
    }
    return bytes;
}

}  // namespace tindrel::audio::testing
