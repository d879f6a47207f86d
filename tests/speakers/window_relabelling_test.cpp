// Hand-made windows clustered again all at once: voices that share most of their vector still
// come apart, inside one region too, and one voice stays one cluster.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "speakers/internal/window_relabelling.h"

namespace tindrel::speakers::internal {
namespace {

constexpr std::size_t SIZE = 64;

// A hand-made-sized vector: a part all windows share, the voice's own direction, and noise.
// Windows of voices 0 and 1 meet at a cosine of about 0.8; those of one voice at about 0.94.
core::Voiceprint window_of(int voice, std::mt19937& generator) {
    std::normal_distribution<double> noise(0.0, 0.3);
    core::Voiceprint vector(SIZE, 1.0);
    vector[static_cast<std::size_t>(voice)] += 4.0;
    for (double& value : vector) value += noise(generator);
    return vector;
}

std::vector<VoiceWindow> windows_of(const std::vector<int>& voices, std::int64_t online_cluster) {
    std::mt19937 generator(5);
    std::vector<VoiceWindow> windows;
    for (std::size_t i = 0; i < voices.size(); ++i) {
        const double start = 0.5 * static_cast<double>(i);
        windows.push_back({start, start + 1.5, window_of(voices[i], generator), online_cluster});
    }
    return windows;
}

std::vector<std::int64_t> relabelled(std::vector<VoiceWindow>& windows) {
    std::vector<VoiceWindow*> pointers;
    for (VoiceWindow& window : windows) pointers.push_back(&window);
    relabel_hand_made_windows(pointers);
    std::vector<std::int64_t> ids;
    for (const VoiceWindow& window : windows) ids.push_back(window.cluster_id);
    return ids;
}

TEST(WindowRelabelling, GivesEachVoiceOneClusterWhateverTheOnlinePassSaid) {
    struct Case {
        std::string name;
        std::vector<int> voices;
        std::vector<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"a change of voice inside one online cluster",
         {0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0},
         {1, 1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 1}},
        {"three voices",
         {2, 2, 2, 2, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2},
         {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 1, 1}},
        {"one voice", std::vector<int>(40, 0), std::vector<std::int64_t>(40, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VoiceWindow> windows = windows_of(c.voices, 7);
        EXPECT_EQ(relabelled(windows), c.expected);
    }
}

TEST(WindowRelabelling, LeavesWindowsThatAreNotAllHandMadeAsTheyAre) {
    std::vector<VoiceWindow> windows = windows_of({0, 0, 1, 1}, 7);
    windows[2].vector.resize(256, 0.0);
    EXPECT_EQ(relabelled(windows), (std::vector<std::int64_t>{7, 7, 7, 7}));
    std::vector<VoiceWindow> one = windows_of({1}, 3);
    EXPECT_EQ(relabelled(one), (std::vector<std::int64_t>{3}));
}

}  // namespace
}  // namespace tindrel::speakers::internal
