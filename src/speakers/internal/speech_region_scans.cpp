/*
 * Finds the stretches of speech in a PCM buffer, either by asking a speech detector about each
 * frame or by comparing frame loudness with a threshold taken from the recording itself. Both
 * scans walk whole frames in time order, hold an optional start while a region is open, and close
 * it on quiet. The detector scan waits for runs of frames before it opens or closes a region, then
 * pads the regions and passes them through merge_speech_regions. The energy scan reacts to single
 * frames and returns its regions directly.
 */
#include "speakers/internal/speech_region_scans.h"

#include <algorithm>
#include <optional>

#include "core/constants.h"
#include "core/numbers.h"

namespace tindrel::speakers::internal {

namespace {

constexpr int ENERGY_FRAME_MS = 100;
constexpr double ENERGY_FLOOR_SHARE = 0.3;
constexpr double LEAST_ENERGY_THRESHOLD = 0.003;
constexpr double ENERGY_FLOOR_FACTOR = 1.8;

// Bytes of `frame_ms` at the rate and width; 0 or less when there is no such frame.
long long frame_bytes(int sample_rate, int sample_width_bytes, int frame_ms) {
    // The division comes before the multiplication by the width, so a frame always holds whole
    // samples: 11025 Hz, 30 ms and 2 bytes give 330 * 2 = 660, where the other order would give
    // 661.
    return static_cast<long long>(sample_rate) * frame_ms / 1000 * sample_width_bytes;
}

// As every part of the program counts a buffer's length: 16-bit samples.
double duration_seconds(std::span<const std::uint8_t> pcm, int sample_rate) {
    return static_cast<double>(pcm.size()) / 2.0 / sample_rate;
}

double frame_start(std::size_t index, int frame_ms) {
    return static_cast<double>(index) * frame_ms / 1000.0;
}

}  // namespace

std::vector<SpeechRegion> find_speech_regions_with_detector(std::span<const std::uint8_t> pcm,
                                                            int sample_rate, int sample_width_bytes,
                                                            audio::SpeechDetector& detector, int start_ms) {
    const long long frame_size = frame_bytes(sample_rate, sample_width_bytes, core::FRAME_MS);
    if (frame_size <= 0) return {};
    // At least one voiced frame is needed even for a start_ms of 0. With 30 ms frames, 100 ms
    // rounds to 3 frames, and 75 ms (2.5 frames) rounds to the even 2.
    const auto start_count =
        std::max<long long>(1, core::round_half_even(static_cast<double>(start_ms) / core::FRAME_MS));
    const auto end_count = std::max<long long>(
        1, core::round_half_even(static_cast<double>(SPEECH_REGION_END_MS) / core::FRAME_MS));
    const double padding = SPEECH_REGION_PADDING_MS / 1000.0;
    const double duration = duration_seconds(pcm, sample_rate);
    const std::size_t frames = pcm.size() / static_cast<std::size_t>(frame_size);

    std::vector<SpeechRegion> regions;
    std::optional<double> region_start;
    long long voiced_run = 0;
    double voiced_start = 0.0;
    long long silent_run = 0;
    double silent_start = 0.0;
    for (std::size_t index = 0; index < frames; ++index) {
        const double time = frame_start(index, core::FRAME_MS);
        const auto frame =
            pcm.subspan(index * static_cast<std::size_t>(frame_size), static_cast<std::size_t>(frame_size));
        // Asked once for each frame, in order and before the state is looked at, so the detector
        // hears the audio without gaps whether or not a region is open.
        const bool speech = detector.process_frame(frame, sample_rate, sample_width_bytes).is_speech;
        if (!region_start) {
            if (!speech) {
                // One unvoiced frame cancels the run: a region opens only after start_count voiced
                // frames in a row.
                voiced_run = 0;
                continue;
            }
            if (voiced_run == 0) voiced_start = time;
            if (++voiced_run >= start_count) {
                // The region reaches back to the first frame of the run, less the padding, not to
                // the frame that confirmed it.
                region_start = std::max(0.0, voiced_start - padding);
                silent_run = 0;
            }
            continue;
        }
        if (speech) {
            // Pauses shorter than end_count frames stay inside the region.
            silent_run = 0;
            continue;
        }
        if (silent_run == 0) silent_start = time;
        if (++silent_run >= end_count) {
            // The end is counted from the first silent frame of the run, so the wait for
            // confirmation adds nothing; the padding may not pass the end of the buffer.
            const double end = std::min(duration, silent_start + padding);
            if (end - *region_start >= MIN_SPEECH_REGION_SECONDS) regions.push_back({*region_start, end});
            region_start.reset();
            // Without this reset the old count would still satisfy start_count, and the next
            // voiced frame would open a region at the previous voiced_start.
            voiced_run = 0;
            silent_run = 0;
        }
    }
    if (region_start) {
        // Speech that runs to the end closes at the last whole frame, without padding and
        // including any silence too short to have closed it.
        const double end = frame_start(frames, core::FRAME_MS);
        if (end - *region_start >= MIN_SPEECH_REGION_SECONDS) regions.push_back({*region_start, end});
    }
    return merge_speech_regions(regions);
}

std::vector<SpeechRegion> merge_speech_regions(const std::vector<SpeechRegion>& regions) {
    const double merge_gap = SPEECH_REGION_MERGE_GAP_MS / 1000.0;
    std::vector<SpeechRegion> merged;
    for (const auto& region : regions) {
        // Regions must come in order of start. The gap is negative for overlapping regions, which
        // therefore merge too, and it is measured from the end as already extended, so a chain of
        // close regions becomes one.
        if (!merged.empty() && region.start - merged.back().end <= merge_gap) {
            merged.back().end = std::max(merged.back().end, region.end);
        } else {
            merged.push_back(region);
        }
    }
    return merged;
}

std::vector<SpeechRegion> find_speech_regions_by_energy(std::span<const std::uint8_t> pcm, int sample_rate,
                                                        int sample_width_bytes) {
    if (pcm.empty()) return {};
    const long long frame_size = frame_bytes(sample_rate, sample_width_bytes, ENERGY_FRAME_MS);
    if (frame_size <= 0) return {};
    const std::size_t count = pcm.size() / static_cast<std::size_t>(frame_size);
    if (count == 0) return {};
    std::vector<double> levels(count);
    for (std::size_t index = 0; index < count; ++index) {
        levels[index] = audio::normalized_pcm_rms(
            pcm.subspan(index * static_cast<std::size_t>(frame_size), static_cast<std::size_t>(frame_size)),
            sample_width_bytes);
    }
    std::vector<double> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    // Index of the level about 30 % up from the quietest: 10 frames give index 2, and with 3
    // frames the result of -1 is raised to 0.
    const auto floor_index = static_cast<std::size_t>(
        std::max<long long>(0, static_cast<long long>(count * ENERGY_FLOOR_SHARE) - 1));
    // A floor level of 0.01 gives a threshold of 0.018; a floor of 0.001 would give 0.0018, so
    // 0.003 applies.
    const double threshold = std::max(LEAST_ENERGY_THRESHOLD, ENERGY_FLOOR_FACTOR * sorted[floor_index]);

    std::vector<SpeechRegion> regions;
    std::optional<double> region_start;
    for (std::size_t index = 0; index < count; ++index) {
        const double start = frame_start(index, ENERGY_FRAME_MS);
        if (levels[index] >= threshold) {
            if (!region_start) region_start = start;
            continue;
        }
        if (!region_start) continue;
        // The quiet frame that closes the region counts towards its length.
        if (frame_start(index + 1, ENERGY_FRAME_MS) - *region_start >= MIN_SPEAKER_TURN_SECONDS) {
            regions.push_back({*region_start, start});
        }
        region_start.reset();
    }
    if (region_start) regions.push_back({*region_start, frame_start(count, ENERGY_FRAME_MS)});
    // Every loud stretch was too short to keep, yet some frame reached the threshold: the whole
    // buffer becomes one region. If no frame reached it, the result stays empty.
    if (regions.empty() && sorted.back() >= threshold)
        regions.push_back({0.0, duration_seconds(pcm, sample_rate)});
    return regions;
}

}  // namespace tindrel::speakers::internal
