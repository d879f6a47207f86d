// Stretches of a hand-made region that sound clearly like another voice than their turn's go to
// that voice: a lone window of its own voice, and a piece between two pauses heard on its own.

#include "speakers/internal/stretch_voices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "speakers/internal/hand_made_layout.h"
#include "speakers/internal/region_pieces.h"
#include "speakers/turn_utilities.h"
#include "speakers/voiceprint.h"
#include "test_signals.h"

namespace tindrel::speakers::internal {
namespace {

using core::PcmBytes;
using testing::joined;
using testing::seconds_of;
using testing::silence;
using testing::speak;
using testing::Voice;
using testing::voice_windows_of;

constexpr int RATE = 16000;
constexpr std::size_t SIZE = 64;

// A hand-made-sized unit vector at `angle` (radians) from the first axis, towards the second.
core::Voiceprint at_angle(double angle) {
    core::Voiceprint vector(SIZE, 0.0);
    vector[0] = std::cos(angle);
    vector[1] = std::sin(angle);
    return vector;
}

WindowSum windows_of(const core::Voiceprint& vector, int count) {
    WindowSum windows;
    for (int i = 0; i < count; ++i) windows.add(vector);
    return windows;
}

void expect_stretches(const std::vector<TurnBoundary>& actual, const std::vector<TurnBoundary>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < actual.size(); ++k) {
        SCOPED_TRACE("stretch " + std::to_string(k));
        EXPECT_EQ(actual[k].cluster_id, expected[k].cluster_id);
        EXPECT_NEAR(actual[k].start, expected[k].start, 0.011);
        EXPECT_NEAR(actual[k].end, expected[k].end, 0.011);
    }
}

// Seven windows of voice 1 over a stretch of it from 0 to 4.5 s, the fourth (1.5-3.0 s) given to
// voice 2: that window's span goes to voice 2 when it moves, and the stretch stays whole otherwise.
void expect_lone_window_moves(const std::map<std::int64_t, WindowSum>& voices, const core::Voiceprint& around,
                              const core::Voiceprint& lone_window, bool moves) {
    std::vector<VoiceWindow> windows;
    for (int k = 0; k < 7; ++k) {
        const double start = 0.5 * k;
        const bool lone = k == 3;
        windows.push_back({start, start + 1.5, lone ? lone_window : around, lone ? 2 : 1});
    }
    std::vector<TurnBoundary> boundaries = {{0.0, 4.5, 1}};
    give_lone_windows_their_turns(boundaries, windows, voices);
    if (moves) {
        expect_stretches(boundaries, {{0.0, 1.5, 1}, {1.5, 3.0, 2}, {3.0, 4.5, 1}});
    } else {
        expect_stretches(boundaries, {{0.0, 4.5, 1}});
    }
}

TEST(StretchVoices, ALoneWindowOfAClearlyOtherVoiceCutsItsOwnTurn) {
    // Voice 1 lies along the first axis; the other voice at the case's angle from it. Every window
    // of voice 1 and voice 2 is that voice's vector itself, so a window of voice 2 sounds to its
    // own voice as close as 1, and to voice 1 as the cosine of the angle.
    const double parted = std::acos(0.9);
    const double alike = std::acos(0.97);  // as close as one voice at two pitches
    const struct {
        std::string name;
        double angle;
        // Where the window of voice 2 points, and how many windows each voice has in all.
        double window_angle;
        int voice_one_windows;
        int voice_two_windows;
        bool moves;
    } cases[] = {
        {"a voice clearly apart", parted, parted, 20, 6, true},
        {"a voice nearly alike", alike, alike, 20, 6, false},
        {"a window halfway between the two", parted, parted / 2.0, 20, 6, false},
        {"a voice of two windows", parted, parted, 20, 2, false},
        {"a voice of a twentieth of the windows", parted, parted, 114, 6, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::map<std::int64_t, WindowSum> voices = {{1, windows_of(at_angle(0.0), c.voice_one_windows)},
                                                          {2, windows_of(at_angle(c.angle), c.voice_two_windows)}};
        expect_lone_window_moves(voices, at_angle(0.0), at_angle(c.window_angle), c.moves);
    }
}

// A hand-made-sized vector at `angle` from the first axis with the given share of pitched frames
// and median pitch in their places.
core::Voiceprint pitched_at_angle(double angle, double pitched_share, double median_pitch) {
    core::Voiceprint vector = at_angle(angle);
    vector[PITCHED_SHARE_INDEX] = pitched_share;
    vector[MEDIAN_PITCH_INDEX] = median_pitch;
    return vector;
}

TEST(StretchVoices, ALoneWindowOfAVoiceApartInPitchCutsItsOwnTurnWhenItsPitchReadsLikeIt) {
    // Two voices whose windows meet at about 0.96, closer than a lead can part; the lone window
    // sounds closer to voice 2 by about 0.05 in every case.
    const core::Voiceprint low = pitched_at_angle(0.0, 0.03, 0.06);
    const struct {
        std::string name;
        core::Voiceprint high;
        core::Voiceprint window;
        bool moves;
    } cases[] = {
        {"the window's pitch reads like voice 2's", pitched_at_angle(0.12, 0.09, -0.18),
         pitched_at_angle(0.3, 0.09, -0.18), true},
        // An octave off: the median reads like voice 2, the share of pitched frames like voice 1.
        {"only the window's median pitch reads like voice 2's", pitched_at_angle(0.12, 0.09, -0.18),
         pitched_at_angle(0.3, 0.03, -0.18), false},
        {"the two voices read alike in pitch", pitched_at_angle(0.12, 0.03, 0.06), pitched_at_angle(0.4, 0.03, 0.06),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::map<std::int64_t, WindowSum> voices = {{1, windows_of(low, 20)}, {2, windows_of(c.high, 20)}};
        expect_lone_window_moves(voices, low, c.window, c.moves);
    }
}

TEST(StretchVoices, AWindowAtTheRegionsEdgeOrBetweenTwoVoicesIsNotLone) {
    const std::map<std::int64_t, WindowSum> voices = {
        {1, windows_of(at_angle(0.0), 20)}, {2, windows_of(at_angle(1.0), 20)}, {3, windows_of(at_angle(2.0), 20)}};
    const struct {
        std::string name;
        std::vector<std::int64_t> clusters;
    } cases[] = {
        {"first window", {2, 1, 1, 1}},
        {"last window", {1, 1, 1, 2}},
        {"between two other voices", {1, 1, 2, 3, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VoiceWindow> windows;
        for (std::size_t k = 0; k < c.clusters.size(); ++k) {
            const double start = 0.5 * static_cast<double>(k);
            windows.push_back({start, start + 1.5, at_angle(static_cast<double>(c.clusters[k] - 1)), c.clusters[k]});
        }
        std::vector<TurnBoundary> boundaries = {{0.0, windows.back().ended_at, 1}};
        const std::vector<TurnBoundary> before = boundaries;
        give_lone_windows_their_turns(boundaries, windows, voices);
        expect_stretches(boundaries, before);
    }
}

TEST(StretchVoices, APieceThatSoundsLikeAnotherVoiceGoesToIt) {
    // A sentence of one voice between two pauses, inside a turn that the windows gave to the
    // voice speaking before and after it.
    const Voice low{"en+m3", 20};
    const Voice high{"en+f4", 80};
    const std::map<std::int64_t, WindowSum> voices = {
        {1, voice_windows_of(low)}, {2, voice_windows_of(high)}};
    const struct {
        std::string name;
        Voice middle;
        bool moves;
    } cases[] = {
        {"the other voice", high, true},
        {"the same voice", low, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PcmBytes before = speak("Good morning, thank you for joining the call.", low);
        const PcmBytes middle = speak("I will do that tomorrow.", c.middle);
        const PcmBytes after = speak("Let us start with the budget for the office.", low);
        const PcmBytes pcm = joined({before, silence(0.3), middle, silence(0.3), after});
        const double middle_start = seconds_of(before) + 0.3;
        const double after_start = middle_start + seconds_of(middle) + 0.3;
        const double end = seconds_of(pcm);
        const std::vector<WindowSpan> pieces = region_pieces(pcm, RATE, 0.0, end);
        std::vector<TurnBoundary> boundaries = {{0.0, end, 1}};
        const std::vector<VoicedPart> moved = give_parts_their_voices(boundaries, pieces, pcm, RATE, voices);
        if (c.moves) {
            // Pauses are found on a 10 ms grid.
            expect_stretches(boundaries, {{0.0, middle_start, 1}, {middle_start, after_start, 2}, {after_start, end, 1}});
            ASSERT_EQ(moved.size(), 1u);
            EXPECT_EQ(moved.front().voice, 2);
            EXPECT_EQ(moved.front().vector.size(), SIZE);
        } else {
            expect_stretches(boundaries, {{0.0, end, 1}});
            EXPECT_TRUE(moved.empty());
        }
    }
}

TEST(StretchVoices, PiecesStayWhereTheVoicesAreNearlyAlike) {
    // One voice low and slow against the same voice high and fast: their windows meet almost as
    // closely as each one's own, and a piece's lead tells nothing.
    const Voice low{"en+m1", 25, 135};
    const Voice high{"en+m1", 75, 200};
    const std::map<std::int64_t, WindowSum> voices = {
        {1, voice_windows_of(low)}, {2, voice_windows_of(high)}};
    const PcmBytes pcm = joined({speak("Good morning, thank you for joining the call.", low), silence(0.3),
                                 speak("I will do that tomorrow.", high), silence(0.3),
                                 speak("Let us start with the budget for the office.", low)});
    const double end = seconds_of(pcm);
    std::vector<TurnBoundary> boundaries = {{0.0, end, 1}};
    const std::vector<VoicedPart> moved =
        give_parts_their_voices(boundaries, region_pieces(pcm, RATE, 0.0, end), pcm, RATE, voices);
    expect_stretches(boundaries, {{0.0, end, 1}});
    EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace tindrel::speakers::internal
