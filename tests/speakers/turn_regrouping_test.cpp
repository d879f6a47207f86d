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

// A hand-made window whose spectral part lies at `degrees` in the plane of turn_at's directions
// and leans `lean` degrees out of it, with the pitch values given.
core::Voiceprint pitched_vector(double degrees, double lean, double share, double pitch) {
    constexpr double PI = 3.14159265358979323846;
    core::Voiceprint vector(HAND_MADE_VOICEPRINT_SIZE, 0.0);
    vector[0] = std::cos(lean * PI / 180.0) * std::cos(degrees * PI / 180.0);
    vector[1] = std::cos(lean * PI / 180.0) * std::sin(degrees * PI / 180.0);
    vector[2] = std::sin(lean * PI / 180.0);
    vector[PITCHED_SHARE_INDEX] = share;
    vector[MEDIAN_PITCH_INDEX] = pitch;
    return vector;
}

// A turn of the window voice given, of six windows whose median pitch is moved by 1.2 times
// `pitch_spread` down, not at all and up in turn.
AnalysedTurn voice_turn(std::int64_t window_voice, double lean, double share, double pitch, double pitch_spread) {
    AnalysedTurn turn;
    for (int k = 0; k < 6; ++k) {
        const double step = 1.2 * static_cast<double>(k % 3 - 1);
        turn.windows.add(pitched_vector(-14.0, lean, share + 0.01 * step, pitch + pitch_spread * step));
    }
    turn.turn.clustering_voiceprint = pitched_vector(-14.0, lean, share, pitch);
    turn.turn.local_cluster_id = window_voice;
    turn.window_voice = window_voice;
    return turn;
}

// A turn of the window voice given whose windows were all stray pitch reads, left out of its
// windows: its vector reads a median pitch beyond the high voice's, in a spectrum like its.
AnalysedTurn stray_turn(std::int64_t window_voice) {
    AnalysedTurn turn;
    turn.turn.clustering_voiceprint = pitched_vector(-14.0, 24.0, 0.03, -0.30);
    turn.turn.local_cluster_id = window_voice;
    turn.window_voice = window_voice;
    turn.only_stray_windows = true;
    return turn;
}

TEST(TurnRegrouping, ATurnOfStrayPitchReadsGoesWithItsWindowVoiceWithoutSpreadingItsPitch) {
    // A low voice whose median pitch reads widely and a high one whose pitch reads steadily, their
    // windows meeting at about 0.89, close enough for the median pitch to tell them apart. Turns
    // of the low voice whose windows were all stray reads (a median beyond the high voice's) go
    // with their window voice; read as windows of it, they would spread its pitch over the high
    // voice's and the two would be joined. A voice that only such turns bring is read from their
    // vectors.
    struct Case {
        std::string name;
        std::int64_t stray_voice;
        std::vector<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"turns of the low voice", 1, {1, 2, 1, 2, 1, 1, 1}},
        {"turns of a voice no other turn brings", 3, {1, 2, 1, 2, 2, 2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AnalysedTurn> turns = {voice_turn(1, 0.0, 0.03, 0.0, 0.09), voice_turn(2, 24.0, 0.08, -0.18, 0.03),
                                           voice_turn(1, 0.0, 0.03, 0.0, 0.09), voice_turn(2, 24.0, 0.08, -0.18, 0.03)};
        for (int k = 0; k < 3; ++k) turns.push_back(stray_turn(c.stray_voice));
        EXPECT_EQ(ids_of(recluster_turns(std::move(turns), 0.28)), c.expected);
    }
}

}  // namespace
}  // namespace tindrel::speakers::internal
