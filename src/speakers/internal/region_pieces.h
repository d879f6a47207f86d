#pragma once

// Where one voice may hand over to another inside a speech region. A pause too short to end the
// region (a tenth of a second to half a second) still leaves a quiet stretch between the two
// voices, but a 1.5 s window laid across it hears both, and where two voices take quick turns
// nearly every window does. The region is cut at its inner pauses into pieces: a window can be
// read with what lies beyond the piece it hears most silenced, and the short pieces at a change
// of voice (a short phrase, often followed by a pause as long as one between two voices) go with
// the voice they sound closer to.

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

// Where a change from the voice `before` to the voice `after` is cut, given the pieces that lie
// between the last window of the one and the first of the other (in order, none of them heard by
// a window): at `cut` (all pieces go with `before`) or at the start of one of the pieces, so that
// the pieces before the cut sound most like `before` and those after it most like `after`. A
// piece sounds like a voice as its hand-made vector (padded_voiceprint, its audio repeated over
// most of a window) meets the voice's windows on average; a piece without a vector leans to
// neither.
double refined_cut(std::span<const std::uint8_t> pcm, int sample_rate, const std::vector<WindowSpan>& pieces,
                   double cut, const WindowSum& before, const WindowSum& after, double window_seconds);

}  // namespace tindrel::speakers::internal
