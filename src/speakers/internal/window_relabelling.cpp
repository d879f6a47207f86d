#include "speakers/internal/window_relabelling.h"

#include <array>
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

// Whether any window moved.
bool move_by_pitch_once(const std::vector<VoiceWindow*>& windows, const std::vector<core::Voiceprint>& units) {
    std::vector<WindowSum> voices;
    for (std::size_t k = 0; k < windows.size(); ++k) {
        const auto voice = static_cast<std::size_t>(windows[k]->cluster_id - 1);
        if (voice >= voices.size()) voices.resize(voice + 1);
        voices[voice].add(units[k]);
    }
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

}  // namespace tindrel::speakers::internal
