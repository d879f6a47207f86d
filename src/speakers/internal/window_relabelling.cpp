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
                std::map<std::int64_t, std::int64_t> ids;
                for (VoiceWindow* window : windows) {
                    const auto [entry, added] =
                        ids.try_emplace(window->cluster_id, static_cast<std::int64_t>(ids.size()) + 1);
                    window->cluster_id = entry->second;
                }
                return true;
            }
        }
    }
    return false;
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
    for (std::size_t k = 0; k < windows.size(); ++k) {
        const auto own = static_cast<std::size_t>(windows[k]->cluster_id - 1);
        for (std::size_t other = 0; other < voices.size(); ++other) {
            if (other == own || !pitches_apart(voices[own], voices[other])) continue;
            if (!stray_pitch_read(voices[own], voices[other], units[k])) continue;
            if (!(share_distance(voices[other], units[k]) < share_distance(voices[own], units[k]))) continue;
            windows[k]->cluster_id = static_cast<std::int64_t>(other) + 1;
            moved[k] = true;
            break;
        }
    }
    return moved;
}

}  // namespace tindrel::speakers::internal
