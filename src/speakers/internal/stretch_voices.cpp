#include "speakers/internal/stretch_voices.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>

#include "speakers/internal/hand_made_layout.h"
#include "speakers/internal/region_pieces.h"
#include "speakers/internal/vector_math.h"
#include "speakers/internal/voice_pitch.h"

namespace tindrel::speakers::internal {

namespace {

// Whether the voice is known well enough to take stretches from the voices the windows gave them.
bool well_known(const WindowSum& voice, const std::map<std::int64_t, WindowSum>& voices) {
    std::int64_t all = 0;
    for (const auto& [id, windows] : voices) all += windows.count;
    return voice.count >= PITCH_LEAST_WINDOWS &&
           static_cast<double>(voice.count) >= LEAST_VOICE_SHARE * static_cast<double>(all);
}

// The voice the vector sounds closest to, when it is well known and leads every other voice by
// LEAST_VOICE_LEAD. A voice too little known to be that voice may still be the one that comes
// closest.
std::optional<std::int64_t> clear_voice(const core::Voiceprint& vector,
                                        const std::map<std::int64_t, WindowSum>& voices) {
    std::optional<std::int64_t> best;
    double best_likeness = -1.0;
    for (const auto& [voice, windows] : voices) {
        const double likeness = mean_cosine(windows, vector);
        if (!best || likeness > best_likeness) {
            best = voice;
            best_likeness = likeness;
        }
    }
    if (!best || !(best_likeness > -1.0) || !well_known(voices.at(*best), voices)) return std::nullopt;
    for (const auto& [voice, windows] : voices) {
        if (voice != *best && best_likeness - mean_cosine(windows, vector) < LEAST_VOICE_LEAD) return std::nullopt;
    }
    return best;
}

// The mean cosine over the distinct pairs of the group's windows (each scaled to unit length, so
// each window meets itself at 1).
double own_likeness(const WindowSum& windows) {
    if (windows.count < 2) return 1.0;
    const auto count = static_cast<double>(windows.count);
    return (mean_likeness(windows, windows) * count * count - count) / (count * (count - 1.0));
}

// Whether `vector`, heard in a stretch of `stretch_voice`, goes to `voice`, the one it sounds
// closest to. Between voices whose windows meet nearly as closely as their own do that lead tells
// nothing by itself; where they lie apart in pitch (pitches_apart) the vector goes only when its
// median pitch and its share of pitched frames both read closer to `voice`'s means than to its
// stretch's. Both: a low voice whose pitch reads an octave off sounds like the high one and reads
// like it in median pitch, but keeps its own share.
bool moves_to(const std::optional<std::int64_t>& voice, std::int64_t stretch_voice,
              const std::map<std::int64_t, WindowSum>& voices, const core::Voiceprint& vector) {
    if (!voice || *voice == stretch_voice) return false;
    const auto own = voices.find(stretch_voice);
    if (own == voices.end()) return true;
    const WindowSum& other = voices.at(*voice);
    const double apart = (own_likeness(own->second) + own_likeness(other)) / 2.0 - mean_likeness(own->second, other);
    if (apart >= LEAST_VOICE_SEPARATION) return true;
    if (vector.size() != HAND_MADE_VOICEPRINT_SIZE || !pitches_apart(own->second, other)) return false;
    const core::Voiceprint unit = unit_scaled(vector);
    for (const std::size_t index : {MEDIAN_PITCH_INDEX, PITCHED_SHARE_INDEX}) {
        const double to_other = std::abs(unit[index] - mean_of(other, index));
        const double to_own = std::abs(unit[index] - mean_of(own->second, index));
        if (!(to_other < to_own)) return false;
    }
    return true;
}

// Appends the stretch, joined onto the last one when both are of one voice.
void append_stretch(std::vector<TurnBoundary>& stretches, const TurnBoundary& stretch) {
    if (!stretches.empty() && stretches.back().cluster_id == stretch.cluster_id) {
        stretches.back().end = stretch.end;
        return;
    }
    stretches.push_back(stretch);
}

// Each span (in time order, apart from each other, each within one stretch) goes to its voice:
// the stretch it lies in is cut at the span's start and end.
void give_spans(std::vector<TurnBoundary>& boundaries, const std::vector<VoicedPart>& spans) {
    if (spans.empty()) return;
    std::vector<TurnBoundary> stretches;
    std::size_t next = 0;
    for (const TurnBoundary& stretch : boundaries) {
        double from = stretch.start;
        for (; next < spans.size() && spans[next].span.start < stretch.end; ++next) {
            const VoicedPart& span = spans[next];
            if (span.span.start > from) append_stretch(stretches, {from, span.span.start, stretch.cluster_id});
            append_stretch(stretches, {span.span.start, span.span.end, span.voice});
            from = span.span.end;
        }
        // An empty stretch stays as the windows left it.
        if (stretch.end > from || !(stretch.end > stretch.start)) {
            append_stretch(stretches, {from, stretch.end, stretch.cluster_id});
        }
    }
    boundaries = std::move(stretches);
}

}  // namespace

void give_lone_windows_their_turns(std::vector<TurnBoundary>& boundaries, const std::vector<VoiceWindow>& windows,
                                   const std::map<std::int64_t, WindowSum>& voices) {
    std::vector<VoicedPart> lone;
    for (std::size_t k = 1; k + 1 < windows.size(); ++k) {
        const VoiceWindow& window = windows[k];
        const std::int64_t around = windows[k - 1].cluster_id;
        if (window.cluster_id == around || windows[k + 1].cluster_id != around) continue;
        // Of two lone windows that overlap, the first.
        if (!lone.empty() && lone.back().span.end > window.started_at) continue;
        const auto stretch = std::find_if(boundaries.begin(), boundaries.end(), [&](const TurnBoundary& b) {
            return !(b.start > window.started_at) && !(b.end < window.ended_at);
        });
        if (stretch == boundaries.end() || stretch->cluster_id != around) continue;
        const std::optional<std::int64_t> voice = clear_voice(window.vector, voices);
        if (voice != window.cluster_id || !moves_to(voice, around, voices, window.vector)) continue;
        lone.push_back({{window.started_at, window.ended_at}, window.cluster_id, window.vector});
    }
    give_spans(boundaries, lone);
}

std::vector<VoicedPart> give_parts_their_voices(std::vector<TurnBoundary>& boundaries,
                                                const std::vector<WindowSpan>& pieces,
                                                std::span<const std::uint8_t> pcm, int sample_rate,
                                                const std::map<std::int64_t, WindowSum>& voices) {
    std::vector<VoicedPart> moved;
    // Parts in time order: the pieces in order, each cut at the stretches it spans.
    for (std::size_t p = 0; p < pieces.size() && voices.size() >= 2; ++p) {
        const WindowSpan& piece = pieces[p];
        const double reach = p + 1 < pieces.size() ? pieces[p + 1].start : piece.end;
        for (const TurnBoundary& stretch : boundaries) {
            const WindowSpan part{std::max(piece.start, stretch.start), std::min(piece.end, stretch.end)};
            if (part.end - part.start < LEAST_VOICED_PART_SECONDS) continue;
            std::optional<core::Voiceprint> vector = part_voiceprint(pcm, sample_rate, part);
            if (!vector) continue;
            const std::optional<std::int64_t> voice = clear_voice(*vector, voices);
            if (!moves_to(voice, stretch.cluster_id, voices, *vector)) continue;
            moved.push_back({{part.start, std::min(reach, stretch.end)}, *voice, std::move(*vector)});
        }
    }
    give_spans(boundaries, moved);
    return moved;
}

}  // namespace tindrel::speakers::internal
