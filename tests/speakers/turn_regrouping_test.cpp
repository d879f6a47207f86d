// Turns clustered again over the whole recording: hand-made turns through their windows, and the
// voices that all windows were given at once only ever joined there, never split again.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "speakers/internal/hand_made_layout.h"
#include "speakers/internal/turn_regrouping.h"

namespace tindrel::speakers::internal {
namespace {

// A hand-made turn of two windows whose spectral part lies at `degrees` (the pitch values left at
// 0, and too few windows to read a pitch from), of the window voice given, if any.
AnalysedTurn turn_at(double degrees, std::optional<std::int64_t> window_voice) {
    constexpr double PI = 3.14159265358979323846;
    core::Voiceprint vector(HAND_MADE_VOICEPRINT_SIZE, 0.0);
    vector[0] = std::cos(degrees * PI / 180.0);
    vector[1] = std::sin(degrees * PI / 180.0);
    AnalysedTurn turn;
    turn.turn.clustering_voiceprint = vector;
    turn.turn.local_cluster_id = window_voice;
    turn.windows.add(vector);
    turn.windows.add(vector);
    turn.window_voice = window_voice;
    return turn;
}

std::vector<std::int64_t> ids_of(const std::vector<AnalysedTurn>& turns) {
    std::vector<std::int64_t> ids;
    for (const AnalysedTurn& turn : turns) ids.push_back(turn.turn.local_cluster_id.value_or(0));
    return ids;
}

TEST(TurnRegrouping, HandMadeTurnsOfOneWindowVoiceStayOneClusterAndVoicesAlikeAreJoined) {
    // The first and third turns meet at a cosine of 0.87, below the 0.885 at which hand-made
    // turns are joined; the second and fourth lie far from both.
    struct Case {
        std::string name;
        std::vector<std::optional<std::int64_t>> window_voices;
        double third_degrees;
        std::vector<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"one window voice", {1, 2, 1, 2}, -14.8, {1, 2, 1, 2}},
        {"no window voices: the cosine decides", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, -14.8,
         {1, 2, 3, 2}},
        {"two window voices the cosine joins", {1, 2, 3, 2}, 10.0, {1, 2, 1, 2}},
        {"two window voices the cosine keeps apart", {1, 2, 3, 2}, -14.8, {1, 2, 3, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AnalysedTurn> turns;
        const double degrees[] = {14.8, 90.0, c.third_degrees, 90.0};
        for (std::size_t k = 0; k < 4; ++k) turns.push_back(turn_at(degrees[k], c.window_voices[k]));
        EXPECT_EQ(ids_of(recluster_turns(std::move(turns), 0.28)), c.expected);
    }
}

}  // namespace
}  // namespace tindrel::speakers::internal
