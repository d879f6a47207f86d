#pragma once

// Stretches of a hand-made region given to the voice they clearly sound like, where the turns cut
// from its windows say another. A hand-made window of continuous speech often gets no vector, and
// a change of voice is cut only after two windows of the new voice in a row: a short turn between
// two of the other voice's, with one window or none of its own, goes with them. Heard on its own,
// such a turn sounds clearly like its own voice.

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "core/records.h"
#include "speakers/internal/turn_boundaries.h"
#include "speakers/internal/voice_windows.h"
#include "speakers/internal/window_linkage.h"

namespace tindrel::speakers::internal {

// Parts shorter than this are too short to tell a voice by.
inline constexpr double LEAST_VOICED_PART_SECONDS = 0.3;
// How much closer (in mean cosine with a voice's windows) a part or a window must sound to one
// voice than to any other before it goes to that voice.
inline constexpr double LEAST_VOICE_LEAD = 0.03;
// Between two voices whose windows meet nearly as closely as each voice's own do (one voice at two
// pitches and speeds, kept apart by its pitch), such a lead tells nothing: stretches move only
// between voices whose windows' own mean cosine (the two voices' average, over distinct pairs)
// exceeds the one between them by at least this, or between voices apart in pitch
// (pitches_apart) when the stretch's median pitch and share of pitched frames both read closer to
// the voice it goes to.
inline constexpr double LEAST_VOICE_SEPARATION = 0.05;

// A voice of the recording that few windows were given (often a part of one voice's windows that
// reads a little apart) is too little known to take stretches from the voices the windows gave
// them: it must hold at least this share of all the windows, and PITCH_LEAST_WINDOWS of them.
inline constexpr double LEAST_VOICE_SHARE = 0.1;

// A stretch given to a voice, and the vector it was heard as.
struct VoicedPart {
    WindowSpan span;
    std::int64_t voice = 0;
    core::Voiceprint vector;
};

// A window whose voice differs from that of the windows with vectors on either side of it, both
// of one voice, lying within a stretch of that voice: when it sounds closer to its own voice than
// to any other by LEAST_VOICE_LEAD, and the two voices are parted (LEAST_VOICE_SEPARATION), the
// stretch is cut at the window's start and end and the window's span goes to its voice.
// `boundaries` are consecutive stretches covering the region, the windows the region's in time
// order, and `voices` the windows of each voice by cluster id.
void give_lone_windows_their_turns(std::vector<TurnBoundary>& boundaries, const std::vector<VoiceWindow>& windows,
                                   const std::map<std::int64_t, WindowSum>& voices);

// The region's pieces (between its inner pauses) are cut at the changes of voice inside them; each
// part of at least LEAST_VOICED_PART_SECONDS whose vector (part_voiceprint) sounds closer to
// another voice than its stretch's, and to any other, by LEAST_VOICE_LEAD (the two voices parted)
// goes to that voice together with the pause after it: the stretch is cut at the part's start and
// at the next piece's start (or the stretch's end, if sooner). Stretches of one voice that meet are
// joined. Returns the parts that moved.
std::vector<VoicedPart> give_parts_their_voices(std::vector<TurnBoundary>& boundaries,
                                                const std::vector<WindowSpan>& pieces,
                                                std::span<const std::uint8_t> pcm, int sample_rate,
                                                const std::map<std::int64_t, WindowSum>& voices);

}  // namespace tindrel::speakers::internal
