#pragma once

// Where one voice may hand over to another inside a speech region. A pause too short to end the
// region (a tenth of a second to half a second) still leaves a quiet stretch between the two
// voices, but a 1.5 s window laid across it hears both, and where two voices take quick turns
// nearly every window does. The region is cut at its inner pauses into pieces: a window can be
// read with what lies beyond the piece it hears most silenced, and a change of voice, which the
// windows place only to within a window's length, is moved to the pause that best parts the two
// voices (a short phrase is often followed by a pause as long as one between two voices, so the
// nearest pause will not do).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/records.h"
#include "speakers/internal/voice_windows.h"
#include "speakers/internal/window_linkage.h"

namespace tindrel::speakers::internal {

// A frame of 10 ms is quiet below this share of the region's loud level (the 95th percentile of
// its frames' levels), 20 dB under it.
inline constexpr double QUIET_SHARE_OF_LOUD = 0.1;
// An inner pause: quiet frames running at least this long with sound on both sides.
inline constexpr double LEAST_INNER_PAUSE_SECONDS = 0.1;

// The stretches of the region between its inner pauses, in order; one piece over the whole
// region when it has none. The PCM is the analysed buffer, 16-bit mono, the region's times
// seconds from its start.
std::vector<WindowSpan> region_pieces(std::span<const std::uint8_t> pcm, int sample_rate, double region_start,
                                      double region_end);

// The part of the window that hears only the piece it overlaps most (the first of equals) and
// the pauses on either side of that piece; the window itself when it overlaps one piece at most.
WindowSpan fitted_window(const WindowSpan& window, const std::vector<WindowSpan>& pieces);

// The hand-made voiceprint of the audio repeated until it lasts `repeated_seconds` (once at
// least), followed by `silence_seconds` of digital silence: what a window hears when the rest of
// it is silenced, without the voiceprint's activity gate (whose floor is read from the quietest
// 30 % of frames) shutting out the speech it keeps.
std::optional<core::Voiceprint> padded_voiceprint(std::span<const std::uint8_t> audio, int sample_rate,
                                                  double repeated_seconds, double silence_seconds);

// The hand-made voiceprint of a part of a piece heard on its own: the part repeated over at least
// 0.9 s, then 0.6 s of silence (padded_voiceprint). A short part alone would be too short for a
// voiceprint, and speech alone passes too few frames of the activity gate.
std::optional<core::Voiceprint> part_voiceprint(std::span<const std::uint8_t> pcm, int sample_rate,
                                                const WindowSpan& part);

// How far from where the windows put it a change of voice may move, and how much closer in all
// the parts it moves must sound to the voice they go with (in mean window cosines) before it does:
// a change cut where the windows say can lie a window's length off, and the cosine of two voices'
// windows differs from that of one voice's by a few hundredths.
inline constexpr double SNAP_REACH_SECONDS = 1.5;
inline constexpr double LEAST_CUT_GAIN = 0.15;
// Between two voices apart in pitch (pitches_apart), one voice at two pitches and speeds, whose
// parts meet both voices' windows at nearly the same cosine, a part leans by its pitch instead:
// from 1 (its median pitch and share of pitched frames read as the voice before, pitch_distance)
// to -1 (as the voice after), and the cut moves when that parts them better by at least this
// (half a part that reads clearly as one of them).
inline constexpr double LEAST_PITCH_CUT_GAIN = 1.0;

struct CutLimits {
    double cut = 0.0;       // where the windows put the change
    double earliest = 0.0;  // the start of the turn before it
    double latest = 0.0;    // the end of the turn after it
};

// Where a change from the voice `before` to the voice `after` (the windows of each) is cut: at
// the start of the piece within SNAP_REACH_SECONDS of the cut that best parts what sounds like
// `before` from what sounds like `after`, when that parts them by LEAST_CUT_GAIN better than the
// cut where it is; else where it is. Each part of a piece within reach (the one the cut falls in
// cut there) sounds like a voice as its hand-made vector (padded_voiceprint) meets the voice's
// windows on average, or, between voices apart in pitch, as its pitch reads (LEAST_PITCH_CUT_GAIN);
// a part without a vector leans to neither.
double snapped_cut(std::span<const std::uint8_t> pcm, int sample_rate, const std::vector<WindowSpan>& pieces,
                   const CutLimits& limits, const WindowSum& before, const WindowSum& after);

}  // namespace tindrel::speakers::internal
