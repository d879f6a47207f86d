/*
 * Cuts a speech region at its quiet runs and uses the resulting pieces to trim windows and to
 * place a change of voice. The levels of 10 ms frames give the pauses, and region_pieces turns
 * what lies between them into stretches in buffer seconds, the form that fitted_window and
 * snapped_cut take. snapped_cut splits the pieces near a cut into parts, gets a vector for each
 * through part_voiceprint and padded_voiceprint, and picks the boundary with the best score. No
 * state is kept between calls.
 */
#include "speakers/internal/region_pieces.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "audio/speech_detector.h"
#include "speakers/internal/hand_made_layout.h"
#include "speakers/internal/vector_math.h"
#include "speakers/internal/voice_pitch.h"
#include "speakers/internal/voiceprint_steps.h"
#include "speakers/turn_utilities.h"
#include "speakers/voiceprint.h"

namespace tindrel::speakers::internal {

namespace {

constexpr double FRAME_SECONDS = 0.010;
constexpr double LOUD_PERCENT = 95.0;
constexpr double SHORT_PART_SPEECH_SECONDS = 0.9;
constexpr double SHORT_PART_SILENCE_SECONDS = 0.6;
// Shorter parts are passed over.
constexpr double LEAST_PART_SECONDS = 0.05;

// The level of each whole 10 ms frame of the PCM.
std::vector<double> frame_levels(std::span<const std::uint8_t> pcm, int sample_rate) {
    // Two bytes per sample: at 16000 Hz a frame is 160 samples, so 320 bytes. A rate that rounds
    // to no samples gives 0, with which the loop below would never advance.
    const auto frame_bytes = static_cast<std::size_t>(std::lround(sample_rate * FRAME_SECONDS)) * 2;
    std::vector<double> levels;
    if (frame_bytes == 0) return levels;
    levels.reserve(pcm.size() / frame_bytes);
    for (std::size_t first = 0; first + frame_bytes <= pcm.size(); first += frame_bytes) {
        levels.push_back(audio::normalized_pcm_rms(pcm.subspan(first, frame_bytes)));
    }
    return levels;
}

// Quiet runs of at least LEAST_INNER_PAUSE_SECONDS with a frame that is not quiet before and
// after them, in seconds from the first frame.
std::vector<WindowSpan> inner_pauses(const std::vector<double>& levels) {
    std::vector<WindowSpan> pauses;
    if (levels.empty()) return pauses;
    const double quiet = QUIET_SHARE_OF_LOUD * percentile(levels, LOUD_PERCENT);
    // The small subtraction keeps a quotient that lands a hair above a whole number from being
    // rounded up: 0.1 / 0.01 has to give 10 frames, not 11.
    const auto least_frames =
        static_cast<std::size_t>(std::ceil(LEAST_INNER_PAUSE_SECONDS / FRAME_SECONDS - 1e-9));
    std::size_t frame = 0;
    while (frame < levels.size() && levels[frame] < quiet) ++frame;
    while (frame < levels.size()) {
        if (!(levels[frame] < quiet)) {
            ++frame;
            continue;
        }
        const std::size_t first = frame;
        while (frame < levels.size() && levels[frame] < quiet) ++frame;
        // A run that reaches the last frame has no sound after it and is dropped. `frame` is
        // already one past the run: quiet frames 30 to 41 are 12 frames and give a pause from 0.30
        // to 0.42 s.
        if (frame < levels.size() && frame - first >= least_frames) {
            pauses.push_back(
                {static_cast<double>(first) * FRAME_SECONDS, static_cast<double>(frame) * FRAME_SECONDS});
        }
    }
    return pauses;
}

// From -1 (reads as `after`) to 1 (reads as `before`): how much closer the pitch of a part's
// hand-made vector reads to one voice than to the other (pitch_distance).
double pitch_leaning(const WindowSum& before, const WindowSum& after, const core::Voiceprint& vector) {
    if (vector.size() != HAND_MADE_VOICEPRINT_SIZE) return 0.0;
    const core::Voiceprint unit = unit_scaled(vector);
    const double to_before = pitch_distance(before, unit);
    const double to_after = pitch_distance(after, unit);
    // Distances of 1 to `before` and 3 to `after` give (3 - 1) / 4 = 0.5, a lean to `before`. Two
    // zero distances give 0 instead of a division by zero.
    return to_before + to_after > 0.0 ? (to_after - to_before) / (to_after + to_before) : 0.0;
}

}  // namespace

std::vector<WindowSpan> region_pieces(std::span<const std::uint8_t> pcm, int sample_rate, double region_start,
                                      double region_end) {
    // Written as a negation so that a NaN bound also yields no pieces.
    if (!(region_end > region_start)) return {};
    const std::span<const std::uint8_t> region = pcm_slice_view(pcm, sample_rate, region_start, region_end);
    std::vector<WindowSpan> pieces;
    double start = region_start;
    // Pauses count from the region's start, pieces from the buffer's. A region from 5.0 to 8.0
    // with a pause from 1.0 to 1.2 gives the pieces 5.0 to 6.0 and 6.2 to 8.0.
    for (const WindowSpan& pause : inner_pauses(frame_levels(region, sample_rate))) {
        pieces.push_back({start, region_start + pause.start});
        start = region_start + pause.end;
    }
    pieces.push_back({start, region_end});
    return pieces;
}

WindowSpan fitted_window(const WindowSpan& window, const std::vector<WindowSpan>& pieces) {
    std::size_t best = pieces.size();
    double best_overlap = 0.0;
    std::size_t overlapped = 0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const double overlap = std::min(window.end, pieces[k].end) - std::max(window.start, pieces[k].start);
        if (!(overlap > 0.0)) continue;
        ++overlapped;
        if (overlap > best_overlap) {
            best = k;
            best_overlap = overlap;
        }
    }
    // Beyond this line at least two pieces overlap the window, so `best` is a valid index.
    if (overlapped <= 1) return window;
    // The piece with the pauses on either side of it, up to the pieces next to it.
    const double from = best == 0 ? pieces[best].start : pieces[best - 1].end;
    const double to = best + 1 == pieces.size() ? pieces[best].end : pieces[best + 1].start;
    // With pieces 0 to 1.0, 1.2 to 2.0 and 2.3 to 4.0, a window from 0.9 to 2.4 overlaps the
    // middle one most and becomes 1.0 to 2.3.
    return {std::max(window.start, from), std::min(window.end, to)};
}

std::optional<core::Voiceprint> padded_voiceprint(std::span<const std::uint8_t> audio, int sample_rate,
                                                  double repeated_seconds, double silence_seconds) {
    // Empty audio has to leave here: it would add no bytes in the loop below, which could then run
    // without end.
    if (audio.empty() || sample_rate <= 0) return std::nullopt;
    const auto bytes_of = [&](double seconds) {
        // Whole samples are counted before doubling, so the length never splits a 16-bit sample.
        return static_cast<std::size_t>(std::max(0.0, seconds) * sample_rate) * 2;
    };
    PcmPieces pieces;
    std::size_t bytes = 0;
    // Only whole repeats are added: 0.4 s of audio asked to last 0.9 s goes in three times, 1.2 s
    // in all.
    do {
        pieces.push_back(audio);
        bytes += audio.size();
    } while (bytes < bytes_of(repeated_seconds));
    const std::vector<std::uint8_t> silence(bytes_of(silence_seconds), 0);
    if (!silence.empty()) pieces.push_back(silence);
    std::optional<core::Voiceprint> vector = extract_voiceprint_of_pieces(pieces, sample_rate);
    // An empty vector is turned into no value, so callers need to test only the optional.
    if (vector && vector->empty()) vector.reset();
    return vector;
}

std::optional<core::Voiceprint> part_voiceprint(std::span<const std::uint8_t> pcm, int sample_rate,
                                                const WindowSpan& part) {
    return padded_voiceprint(pcm_slice_view(pcm, sample_rate, part.start, part.end), sample_rate,
                             SHORT_PART_SPEECH_SECONDS, SHORT_PART_SILENCE_SECONDS);
}

double snapped_cut(std::span<const std::uint8_t> pcm, int sample_rate, const std::vector<WindowSpan>& pieces,
                   const CutLimits& limits, const WindowSum& before, const WindowSum& after) {
    const double cut = limits.cut;
    if (before.count == 0 || after.count == 0) return cut;
    const double from = std::max(limits.earliest, cut - SNAP_REACH_SECONDS);
    const double to = std::min(limits.latest, cut + SNAP_REACH_SECONDS);
    // The parts of the pieces within reach, the one the cut falls in cut there too.
    std::vector<WindowSpan> parts;
    for (const WindowSpan& piece : pieces) {
        // A piece out of reach comes out with its end before its start, which neither test below
        // lets through.
        const WindowSpan part{std::max(piece.start, from), std::min(piece.end, to)};
        if (part.start < cut - LEAST_PART_SECONDS && part.end > cut + LEAST_PART_SECONDS) {
            // Both halves take the very value of `cut`, which lets the score loop find this
            // boundary by exact equality.
            parts.push_back({part.start, cut});
            parts.push_back({cut, part.end});
        } else if (part.end - part.start > LEAST_PART_SECONDS) {
            parts.push_back(part);
        }
    }
    if (parts.size() < 2) return cut;
    // How much closer each part sounds to `before` than to `after`: by pitch where the two lie
    // apart in it.
    const bool by_pitch = pitches_apart(before, after);
    std::vector<double> leaning;
    leaning.reserve(parts.size());
    for (const WindowSpan& part : parts) {
        const std::optional<core::Voiceprint> vector = part_voiceprint(pcm, sample_rate, part);
        if (by_pitch) {
            leaning.push_back(vector ? pitch_leaning(before, after, *vector) : 0.0);
            continue;
        }
        const double to_before = vector ? mean_cosine(before, *vector) : -1.0;
        const double to_after = vector ? mean_cosine(after, *vector) : -1.0;
        // A cosine of -1.0 on either side counts as no reading; without this test the difference
        // would lean strongly to the other voice.
        leaning.push_back(to_before > -1.0 && to_after > -1.0 ? to_before - to_after : 0.0);
    }
    // A cut before part j: the parts before it lean to `before`, the others to `after`.
    double score = 0.0;
    // This is the score with all parts given to `after`. Handing a part to `before` turns its
    // -lean into +lean, hence the doubling in the loop. Leanings of 0.6, -0.2 and -0.5 start at
    // 0.1 and give 1.3 for j = 1 and 0.9 for j = 2, so the second part's start wins.
    for (const double lean : leaning) score -= lean;
    std::optional<double> best_score;
    std::optional<double> score_at_cut;
    std::size_t best = 0;
    for (std::size_t j = 1; j < parts.size(); ++j) {
        score += 2.0 * leaning[j - 1];
        // Stays unset when no part starts exactly at the cut, as when it falls inside a pause; the
        // best boundary is then taken without a least gain.
        if (parts[j].start == cut) score_at_cut = score;
        if (!best_score || score > *best_score) {
            best_score = score;
            best = j;
        }
    }
    const double least_gain = by_pitch ? LEAST_PITCH_CUT_GAIN : LEAST_CUT_GAIN;
    // The loop ran at least once, as there are two parts or more, so `best_score` is set. By
    // cosine, a score of 0.40 at the cut keeps it there unless another boundary reaches about
    // 0.55.
    if (score_at_cut && *best_score < *score_at_cut + least_gain) return cut;
    return parts[best].start;
}

}  // namespace tindrel::speakers::internal
