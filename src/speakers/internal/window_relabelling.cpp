#include "speakers/internal/window_relabelling.h"

#include <cstddef>
#include <cstdint>

#include "speakers/internal/vector_math.h"
#include "speakers/internal/window_linkage.h"
#include "speakers/vector_clustering.h"

namespace tindrel::speakers::internal {

namespace {

// The average of the unit window vectors, taken off each before the first grouping. Parts of
// one voice then meet near 0 on average and different voices well below; 0.05 keeps the groups
// inside one voice.
constexpr double WINDOW_CONTRAST_THRESHOLD = 0.05;

core::Voiceprint unit(const core::Voiceprint& vector) {
    const double norm = euclidean_norm(vector);
    core::Voiceprint scaled(vector.size(), 0.0);
    if (norm > 0.0) {
        for (std::size_t i = 0; i < vector.size(); ++i) scaled[i] = vector[i] / norm;
    }
    return scaled;
}

}  // namespace

void relabel_hand_made_windows(const std::vector<VoiceWindow*>& windows) {
    if (windows.size() <= 1) return;
    const std::size_t size = HAND_MADE_VOICEPRINT_SIZE;
    for (const VoiceWindow* window : windows) {
        if (window->vector.size() != HAND_MADE_VOICEPRINT_SIZE) return;
    }

    std::vector<core::Voiceprint> units;
    units.reserve(windows.size());
    core::Voiceprint average(size, 0.0);
    for (const VoiceWindow* window : windows) {
        units.push_back(unit(window->vector));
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
}

}  // namespace tindrel::speakers::internal
