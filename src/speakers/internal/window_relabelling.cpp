#include "speakers/internal/window_relabelling.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>

#include "speakers/internal/vector_math.h"
#include "speakers/internal/voice_pitch.h"
#include "speakers/internal/window_linkage.h"
#include "speakers/vector_clustering.h"

namespace tindrel::speakers::internal {

namespace {

// The average of the unit window vectors, taken off each before the first grouping. Parts of
// one voice then meet near 0 on average and different voices well below; 0.05 keeps the groups
// inside one voice.
constexpr double WINDOW_CONTRAST_THRESHOLD = 0.05;

// Where two voices lie apart in pitch (pitches_apart), pitch is what tells their windows apart,
// not the cosine: a window of a low voice with few pitched frames met the high voice's windows
// at cosines as high as its own voice's. Each window of such a voice moves to the voice apart
// from it whose pitch it reads closer to (pitch_distance), measured on the voices as they were;
// the voices' pitch is read again and the windows moved again while any moves (at most
// PITCH_MOVE_ROUNDS times), since the windows in the wrong voice spread its pitch.
constexpr int PITCH_MOVE_ROUNDS = 10;

// The unit windows of each voice, by cluster id less 1.
std::vector<WindowSum> voices_of(const std::vector<VoiceWindow*>& windows,
                                 const std::vector<core::Voiceprint>& units) {
    std::vector<WindowSum> voices;
    for (std::size_t k = 0; k < windows.size(); ++k) {
        const auto voice = static_cast<std::size_t>(windows[k]->cluster_id - 1);
        if (voice >= voices.size()) voices.resize(voice + 1);
        voices[voice].add(units[k]);
    }
    return voices;
}

// The ids numbered again from 1 in the order they first appear.
void renumber(const std::vector<VoiceWindow*>& windows) {
    std::map<std::int64_t, std::int64_t> ids;
    for (VoiceWindow* window : windows) {
        const auto [entry, added] =
            ids.try_emplace(window->cluster_id, static_cast<std::int64_t>(ids.size()) + 1);
        window->cluster_id = entry->second;
    }
}

// The windows of one voice (by cluster id less 1) given to another.
void give_voice(const std::vector<VoiceWindow*>& windows, std::size_t from, std::size_t to) {
    for (VoiceWindow* window : windows) {
        if (window->cluster_id == static_cast<std::int64_t>(from) + 1) {
            window->cluster_id = static_cast<std::int64_t>(to) + 1;
        }
    }
}

// Whether any window moved.
bool move_by_pitch_once(const std::vector<VoiceWindow*>& windows, const std::vector<core::Voiceprint>& units) {
    const std::vector<WindowSum> voices = voices_of(windows, units);
    std::vector<std::vector<bool>> apart(voices.size(), std::vector<bool>(voices.size(), false));
    for (std::size_t a = 0; a < voices.size(); ++a) {
        for (std::size_t b = a + 1; b < voices.size(); ++b) apart[a][b] = apart[b][a] = pitches_apart(voices[a], voices[b]);
    }
    bool moved = false;
    for (std::size_t k = 0; k < windows.size(); ++k) {
        const auto own = static_cast<std::size_t>(windows[k]->cluster_id - 1);
        std::size_t best = own;
        double best_distance = pitch_distance(voices[own], units[k]);
        for (std::size_t other = 0; other < voices.size(); ++other) {
            if (!apart[own][other]) continue;
            const double distance = pitch_distance(voices[other], units[k]);
            if (distance < best_distance) {
                best = other;
                best_distance = distance;
            }
        }
        moved = moved || best != own;
        windows[k]->cluster_id = static_cast<std::int64_t>(best) + 1;
    }
    return moved;
}

void move_by_pitch(const std::vector<VoiceWindow*>& windows, const std::vector<core::Voiceprint>& units) {
    for (int round = 0; round < PITCH_MOVE_ROUNDS && move_by_pitch_once(windows, units); ++round) {
    }
}

// Quick turns of two voices apart in pitch leave windows that hear both, and windows of one of
// them that the cosine put with those: a group that meets each of the two nearly as their own
// windows do, and whose median pitch spreads over both. Its spread keeps it from lying apart in
// pitch from either, so it would stay a third voice. A voice whose windows meet both of two voices
// apart in pitch at a mean cosine of at least BLEND_LEAST_LIKENESS, whose mean median pitch lies
// between theirs, and whose median pitch spreads at least BLEND_SPREAD times as wide as either of
// theirs is such a blend: each of its windows goes to the one of the two its pitch reads closer
// to (pitch_distance). A voice of its own meets other voices at lower cosines (at most 0.83 in
// the recordings tried, where blends met theirs at 0.86 or more), even where a low voice whose
// pitch the estimate reads an octave off in some sentences spreads as wide.
constexpr double BLEND_LEAST_LIKENESS = 0.85;
constexpr double BLEND_SPREAD = 1.5;

bool blend_of(const WindowSum& blend, const WindowSum& left, const WindowSum& right) {
    if (blend.count < PITCH_LEAST_WINDOWS || !pitches_apart(left, right) || pitches_apart(blend, left) ||
        pitches_apart(blend, right)) {
        return false;
    }
    if (mean_likeness(blend, left) < BLEND_LEAST_LIKENESS ||
        mean_likeness(blend, right) < BLEND_LEAST_LIKENESS) {
        return false;
    }
    const double pitch = mean_of(blend, MEDIAN_PITCH_INDEX);
    const double low = std::min(mean_of(left, MEDIAN_PITCH_INDEX), mean_of(right, MEDIAN_PITCH_INDEX));
    const double high = std::max(mean_of(left, MEDIAN_PITCH_INDEX), mean_of(right, MEDIAN_PITCH_INDEX));
    return pitch > low && pitch < high &&
           median_pitch_deviation(blend) >=
               BLEND_SPREAD * std::max(median_pitch_deviation(left), median_pitch_deviation(right));
}

// Whether a blend was found and its windows given to the two voices; the ids are then numbered
// again from 1 in the order they first appear.
bool share_out_a_blend(const std::vector<VoiceWindow*>& windows, const std::vector<core::Voiceprint>& units) {
    const std::vector<WindowSum> voices = voices_of(windows, units);
    for (std::size_t blend = 0; blend < voices.size(); ++blend) {
        for (std::size_t left = 0; left < voices.size(); ++left) {
            for (std::size_t right = left + 1; right < voices.size(); ++right) {
                if (blend == left || blend == right) continue;
                if (!blend_of(voices[blend], voices[left], voices[right])) continue;
                for (std::size_t k = 0; k < windows.size(); ++k) {
                    if (windows[k]->cluster_id != static_cast<std::int64_t>(blend) + 1) continue;
                    const bool nearer_left =
                        pitch_distance(voices[left], units[k]) <= pitch_distance(voices[right], units[k]);
                    windows[k]->cluster_id = static_cast<std::int64_t>(nearer_left ? left : right) + 1;
                }
                renumber(windows);
                return true;
            }
        }
    }
    return false;
}

// A voice of many windows may hold two voices apart in pitch: the cosine grouped the windows of
// one voice at two pitches and speeds together with those of the other where each meets the other
// as closely as its own. Its windows are parted in two by their median pitch and share of pitched
// frames (two means, each value in the voice's own standard deviations, started from the windows
// of the lowest and the highest share); the voice holds two when the parts lie apart in pitch
// (pitches_apart) and each holds at least SPLIT_LEAST_SHARE of the recording's windows (a handful
// of windows apart in pitch is too little to tell a voice by). Each part then joins the voice, not
// apart from it in pitch, whose windows it meets best at a mean cosine of at least
// PITCH_ALIKE_THRESHOLD (the two parts not the same one): a part of a voice whose pitch reads
// differently in parts of a recording goes back to the rest of it.
constexpr std::int64_t SPLIT_LEAST_WINDOWS = 2 * PITCH_LEAST_WINDOWS;
constexpr double SPLIT_LEAST_SHARE = 0.1;
constexpr int SPLIT_MEAN_ROUNDS = 20;
constexpr int SPLIT_ROUNDS = 3;

// A threshold above any mean cosine: only groups alike in pitch (pitches_alike) join, down to
// PITCH_ALIKE_THRESHOLD.
constexpr double ONLY_ALIKE_IN_PITCH = 2.0;
// Below any mean cosine.
constexpr double NEVER_ALIKE = -2.0;

// The windows of a voice (indexes) parted in two by their pitch: 0 or 1 per window.
std::vector<int> parted_by_pitch(const std::vector<std::size_t>& members, const WindowSum& voice,
                                 const std::vector<core::Voiceprint>& units) {
    const double count = static_cast<double>(voice.count);
    const double share_mean = mean_of(voice, PITCHED_SHARE_INDEX);
    const double pitch_deviation = std::max(PITCH_LEAST_DEVIATION, median_pitch_deviation(voice));
    const double share_deviation =
        std::max(PITCH_LEAST_DEVIATION,
                 std::sqrt(std::max(0.0, voice.pitched_share_squares / count - share_mean * share_mean)));
    using Point = std::array<double, 2>;
    const auto point = [&](std::size_t k) {
        return Point{units[k][MEDIAN_PITCH_INDEX] / pitch_deviation,
                     units[k][PITCHED_SHARE_INDEX] / share_deviation};
    };
    const auto [lowest, highest] =
        std::minmax_element(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
            return units[a][PITCHED_SHARE_INDEX] < units[b][PITCHED_SHARE_INDEX];
        });
    std::array<Point, 2> centres = {point(*lowest), point(*highest)};
    std::vector<int> side(members.size(), 0);
    for (int round = 0; round < SPLIT_MEAN_ROUNDS; ++round) {
        std::array<Point, 2> sums{};
        std::array<double, 2> counts{};
        for (std::size_t m = 0; m < members.size(); ++m) {
            const Point p = point(members[m]);
            std::array<double, 2> distances{};
            for (std::size_t c = 0; c < 2; ++c) {
                distances[c] = (p[0] - centres[c][0]) * (p[0] - centres[c][0]) +
                               (p[1] - centres[c][1]) * (p[1] - centres[c][1]);
            }
            side[m] = distances[1] < distances[0] ? 1 : 0;
            const auto s = static_cast<std::size_t>(side[m]);
            sums[s][0] += p[0];
            sums[s][1] += p[1];
            counts[s] += 1.0;
        }
        if (counts[0] == 0.0 || counts[1] == 0.0) break;
        for (std::size_t c = 0; c < 2; ++c) centres[c] = {sums[c][0] / counts[c], sums[c][1] / counts[c]};
    }
    return side;
}

// The voice, none of `excluded`, that `part` meets best, not apart in pitch, at PITCH_ALIKE_THRESHOLD or
// more; voices.size() when there is none.
std::size_t home_of(std::size_t part, const std::array<std::size_t, 3>& excluded,
                    const std::vector<WindowSum>& voices) {
    std::size_t best = voices.size();
    double best_likeness = PITCH_ALIKE_THRESHOLD;
    for (std::size_t other = 0; other < voices.size(); ++other) {
        if (std::find(excluded.begin(), excluded.end(), other) != excluded.end() ||
            voices[other].count == 0 || pitches_apart(voices[part], voices[other])) {
            continue;
        }
        const double likeness = mean_likeness(voices[part], voices[other]);
        if (likeness >= best_likeness) {
            best = other;
            best_likeness = likeness;
        }
    }
    return best;
}

// Whether a voice held two and was split.
bool split_a_voice_of_two(const std::vector<VoiceWindow*>& windows,
                          const std::vector<core::Voiceprint>& units) {
    const std::vector<WindowSum> voices = voices_of(windows, units);
    for (std::size_t voice = 0; voice < voices.size(); ++voice) {
        if (voices[voice].count < SPLIT_LEAST_WINDOWS) continue;
        std::vector<std::size_t> members;
        for (std::size_t k = 0; k < windows.size(); ++k) {
            if (windows[k]->cluster_id == static_cast<std::int64_t>(voice) + 1) members.push_back(k);
        }
        const std::vector<int> side = parted_by_pitch(members, voices[voice], units);
        std::array<WindowSum, 2> parts;
        for (std::size_t m = 0; m < members.size(); ++m)
            parts[static_cast<std::size_t>(side[m])].add(units[members[m]]);
        const double least = SPLIT_LEAST_SHARE * static_cast<double>(windows.size());
        if (!pitches_apart(parts[0], parts[1]) ||
            static_cast<double>(std::min(parts[0].count, parts[1].count)) < least) {
            continue;
        }
        const std::size_t added = voices.size();
        for (std::size_t m = 0; m < members.size(); ++m) {
            if (side[m] == 1) windows[members[m]]->cluster_id = static_cast<std::int64_t>(added) + 1;
        }
        const std::vector<WindowSum> now = voices_of(windows, units);
        std::size_t taken = now.size();
        for (const std::size_t part : {voice, added}) {
            const std::size_t home = home_of(part, {voice, added, taken}, now);
            if (home == now.size()) continue;
            give_voice(windows, part, home);
            taken = home;
        }
        return true;
    }
    return false;
}

// A voice of few windows (under SPLIT_LEAST_SHARE of them) that carries almost no pitched frames
// is no voice of its own: the pitch search of a low voice near the bottom of its range finds next
// to nothing in some of its sentences, and their windows, with a median pitch read from a handful
// of frames, group apart from the rest of it. Its windows go to the voice, of at least
// SPLIT_LEAST_SHARE of them, that they meet best. The voices of the recordings tried read a mean
// share of 0.02 to 0.1 (of unit windows); such a group 0.001.
constexpr double UNPITCHED_SHARE = 0.005;

// Whether any voice was given away.
bool give_unpitched_voices_away(const std::vector<VoiceWindow*>& windows,
                                const std::vector<core::Voiceprint>& units) {
    const std::vector<WindowSum> voices = voices_of(windows, units);
    const double least = SPLIT_LEAST_SHARE * static_cast<double>(windows.size());
    bool given = false;
    for (std::size_t voice = 0; voice < voices.size(); ++voice) {
        if (voices[voice].count == 0 || static_cast<double>(voices[voice].count) >= least ||
            !(mean_of(voices[voice], PITCHED_SHARE_INDEX) < UNPITCHED_SHARE)) {
            continue;
        }
        std::size_t best = voices.size();
        double best_likeness = NEVER_ALIKE;
        for (std::size_t other = 0; other < voices.size(); ++other) {
            if (other == voice || static_cast<double>(voices[other].count) < least) continue;
            const double likeness = mean_likeness(voices[voice], voices[other]);
            if (likeness > best_likeness) {
                best = other;
                best_likeness = likeness;
            }
        }
        if (best == voices.size()) continue;
        give_voice(windows, voice, best);
        given = true;
    }
    return given;
}

// The well-pitched windows of each voice (by cluster id less 1): those whose share of pitched
// frames reaches WELL_PITCHED_SHARE of their voice's mean. A window with fewer has its median
// pitch read from a handful of frames: a low voice's windows read an octave off land at or beyond
// a high voice's pitch with next to no pitched frames, and where the grouping left them in the
// high voice they pull its mean share down to the low voice's, so the two no longer read apart.
// In the recordings tried, at most a tenth of a high voice's own windows (mostly none) carried
// under half its mean share, and half to two thirds of the low voice's windows left with it.
constexpr double WELL_PITCHED_SHARE = 0.5;

std::vector<WindowSum> well_pitched_of(const std::vector<VoiceWindow*>& windows,
                                       const std::vector<core::Voiceprint>& units,
                                       const std::vector<WindowSum>& voices) {
    std::vector<WindowSum> steady(voices.size());
    for (std::size_t k = 0; k < windows.size(); ++k) {
        const auto voice = static_cast<std::size_t>(windows[k]->cluster_id - 1);
        if (units[k][PITCHED_SHARE_INDEX] >= WELL_PITCHED_SHARE * mean_of(voices[voice], PITCHED_SHARE_INDEX)) {
            steady[voice].add(units[k]);
        }
    }
    return steady;
}

}  // namespace

bool relabel_hand_made_windows(const std::vector<VoiceWindow*>& windows) {
    if (windows.size() <= 1) return false;
    const std::size_t size = HAND_MADE_VOICEPRINT_SIZE;
    for (const VoiceWindow* window : windows) {
        if (window->vector.size() != HAND_MADE_VOICEPRINT_SIZE) return false;
    }

    std::vector<core::Voiceprint> units;
    units.reserve(windows.size());
    core::Voiceprint average(size, 0.0);
    for (const VoiceWindow* window : windows) {
        units.push_back(unit_scaled(window->vector));
        for (std::size_t i = 0; i < size; ++i) average[i] += units.back()[i];
    }
    for (double& value : average) value /= static_cast<double>(windows.size());

    std::vector<WindowSum> contrasts(windows.size());
    for (std::size_t k = 0; k < windows.size(); ++k) {
        core::Voiceprint contrast = units[k];
        for (std::size_t i = 0; i < size; ++i) contrast[i] -= average[i];
        contrasts[k].add(contrast);
    }
    const std::vector<std::int64_t> fine = cluster_by_window_linkage(contrasts, WINDOW_CONTRAST_THRESHOLD);

    std::vector<WindowSum> groups;
    for (std::size_t k = 0; k < windows.size(); ++k) {
        const auto group = static_cast<std::size_t>(fine[k] - 1);
        if (group >= groups.size()) groups.resize(group + 1);
        groups[group].add(units[k]);
    }
    const std::vector<std::int64_t> joined = cluster_by_window_linkage(groups, HAND_MADE_RECLUSTER_THRESHOLD, PitchApart::never_joined);
    for (std::size_t k = 0; k < windows.size(); ++k) {
        windows[k]->cluster_id = joined[static_cast<std::size_t>(fine[k] - 1)];
    }
    move_by_pitch(windows, units);
    while (share_out_a_blend(windows, units)) move_by_pitch(windows, units);
    return true;
}

void part_and_join_voices_by_pitch(const std::vector<VoiceWindow*>& windows) {
    std::vector<core::Voiceprint> units;
    units.reserve(windows.size());
    for (const VoiceWindow* window : windows) {
        if (window->vector.size() != HAND_MADE_VOICEPRINT_SIZE) return;
        units.push_back(unit_scaled(window->vector));
    }
    bool split = false;
    for (int round = 0; round < SPLIT_ROUNDS && split_a_voice_of_two(windows, units); ++round) {
        split = true;
        move_by_pitch(windows, units);
        while (share_out_a_blend(windows, units)) move_by_pitch(windows, units);
    }
    // The windows that moved may leave two voices alike in pitch that the grouping, before they
    // moved, kept apart.
    const std::vector<std::int64_t> joined =
        cluster_by_window_linkage(voices_of(windows, units), ONLY_ALIKE_IN_PITCH, PitchApart::never_joined);
    bool rejoined = false;
    for (VoiceWindow* window : windows) {
        const std::int64_t id = joined[static_cast<std::size_t>(window->cluster_id - 1)];
        rejoined = rejoined || id != window->cluster_id;
        window->cluster_id = id;
    }
    if (rejoined) move_by_pitch(windows, units);
    rejoined = give_unpitched_voices_away(windows, units) || rejoined;
    if (split || rejoined) renumber(windows);
}

void join_voices_alike_within_kinds(const std::vector<VoiceWindow*>& windows,
                                    const std::vector<bool>& partial) {
    // Per voice, its whole windows and those read in part.
    std::map<std::int64_t, std::array<WindowSum, 2>> kinds;
    for (std::size_t k = 0; k < windows.size(); ++k) {
        kinds[windows[k]->cluster_id][k < partial.size() && partial[k] ? 1 : 0].add(windows[k]->vector);
    }
    std::map<std::int64_t, std::int64_t> owner;
    for (const auto& [voice, sums] : kinds) owner[voice] = voice;
    const auto root = [&](std::int64_t voice) {
        while (owner[voice] != voice) voice = owner[voice];
        return voice;
    };
    for (auto left = kinds.begin(); left != kinds.end(); ++left) {
        for (auto right = std::next(left); right != kinds.end(); ++right) {
            for (std::size_t kind = 0; kind < 2; ++kind) {
                const WindowSum& a = left->second[kind];
                const WindowSum& b = right->second[kind];
                if (a.count < PITCH_LEAST_WINDOWS || b.count < PITCH_LEAST_WINDOWS ||
                    a.sum.size() != b.sum.size()) {
                    continue;
                }
                double dot = 0.0;
                for (std::size_t i = 0; i < a.sum.size(); ++i) dot += a.sum[i] * b.sum[i];
                const double likeness = dot / (static_cast<double>(a.count) * static_cast<double>(b.count));
                if (likeness >= HAND_MADE_RECLUSTER_THRESHOLD && !pitches_apart(a, b)) {
                    owner[root(right->first)] = root(left->first);
                }
            }
        }
    }
    std::map<std::int64_t, std::int64_t> ids;
    for (VoiceWindow* window : windows) {
        const auto [entry, added] =
            ids.try_emplace(root(window->cluster_id), static_cast<std::int64_t>(ids.size()) + 1);
        window->cluster_id = entry->second;
    }
}

std::vector<bool> move_stray_pitch_reads(const std::vector<VoiceWindow*>& windows) {
    std::vector<bool> moved(windows.size(), false);
    std::vector<core::Voiceprint> units;
    units.reserve(windows.size());
    for (const VoiceWindow* window : windows) {
        if (window->vector.size() != HAND_MADE_VOICEPRINT_SIZE) return moved;
        units.push_back(unit_scaled(window->vector));
    }
    const std::vector<WindowSum> voices = voices_of(windows, units);
    const std::vector<WindowSum> steady = well_pitched_of(windows, units, voices);
    for (std::size_t k = 0; k < windows.size(); ++k) {
        const auto own = static_cast<std::size_t>(windows[k]->cluster_id - 1);
        for (std::size_t other = 0; other < voices.size(); ++other) {
            if (other == own || !pitches_apart(steady[own], steady[other])) continue;
            if (!stray_pitch_read(steady[own], steady[other], units[k])) continue;
            if (!(share_distance(steady[other], units[k]) < share_distance(steady[own], units[k]))) continue;
            windows[k]->cluster_id = static_cast<std::int64_t>(other) + 1;
            moved[k] = true;
            break;
        }
    }
    return moved;
}

}  // namespace tindrel::speakers::internal
