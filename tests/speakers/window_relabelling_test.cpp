// Hand-made windows clustered again all at once: voices that share most of their vector still
// come apart, inside one region too, and one voice stays one cluster.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "speakers/internal/hand_made_layout.h"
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

// The windows as the relabelling steps take them.
std::vector<VoiceWindow*> pointers_to(std::vector<VoiceWindow>& windows) {
    std::vector<VoiceWindow*> pointers;
    for (VoiceWindow& window : windows) pointers.push_back(&window);
    return pointers;
}

std::vector<std::int64_t> relabelled(std::vector<VoiceWindow>& windows) {
    relabel_hand_made_windows(pointers_to(windows));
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

// How the pitch of one voice reads over its windows: the means of the share of pitched frames and
// of the median pitch, and how far they spread (as in recordings: a low voice's median pitch
// spreads widely).
struct PitchReading {
    double share;
    double share_spread;
    double pitch;
    double pitch_spread;
};

// A hand-made window whose spectral part lies at `degrees` from a shared direction, its pitch
// read as `reading` gives, one of three steps below, at or above the means in turn.
VoiceWindow pitched_window(std::size_t index, double degrees, const PitchReading& reading) {
    constexpr double PI = 3.14159265358979323846;
    core::Voiceprint vector(SIZE, 0.0);
    vector[0] = std::cos(degrees * PI / 180.0);
    vector[1] = std::sin(degrees * PI / 180.0);
    const double step = 1.2 * static_cast<double>(static_cast<int>(index % 3) - 1);
    vector[PITCHED_SHARE_INDEX] = reading.share + step * reading.share_spread;
    vector[MEDIAN_PITCH_INDEX] = reading.pitch + step * reading.pitch_spread;
    const double start = 0.5 * static_cast<double>(index);
    return {start, start + 1.5, std::move(vector), 1};
}

TEST(WindowRelabelling, PutsAWindowWithTheVoiceItsPitchReadsLikeWhereTwoVoicesLieApartInPitch) {
    // One voice low and slow, the other high and fast: spectra so alike that the cosine cannot
    // tell them apart, their pitch clearly apart. Some windows of the low voice (few pitched
    // frames, a median pitch like its own) have spectra like the high voice's.
    const PitchReading low{0.03, 0.02, 0.05, 0.08};
    const PitchReading high{0.10, 0.03, -0.18, 0.015};
    struct Case {
        std::string name;
        PitchReading odd;
        std::int64_t expected;  // 1: the low voice, 2: the high one
    };
    const std::vector<Case> cases = {
        {"the low voice's pitch in the high voice's spectrum", low, 1},
        {"its median pitch read between the two", {0.02, 0.0, -0.06, 0.0}, 1},
        {"the high voice's own", high, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VoiceWindow> windows;
        std::vector<std::int64_t> expected;
        for (std::size_t k = 0; k < 30; ++k) {
            const int part = static_cast<int>(k / 6) % 2;  // turns of six windows
            const bool odd = part == 0 && k % 6 == 5;
            if (odd) {
                windows.push_back(pitched_window(k, -8.0, c.odd));
                expected.push_back(c.expected);
            } else if (part == 0) {
                windows.push_back(pitched_window(k, 8.0, low));
                expected.push_back(1);
            } else {
                windows.push_back(pitched_window(k, -8.0, high));
                expected.push_back(2);
            }
        }
        EXPECT_EQ(relabelled(windows), expected);
    }
}

// A hand-made window whose spectral part leans `lean` degrees out of the plane of pitched_window's
// directions, towards a third one.
VoiceWindow leaning_window(std::size_t index, double lean, const PitchReading& reading) {
    constexpr double PI = 3.14159265358979323846;
    VoiceWindow window = pitched_window(index, 0.0, reading);
    window.vector[0] = std::cos(lean * PI / 180.0);
    window.vector[2] = std::sin(lean * PI / 180.0);
    return window;
}

TEST(WindowRelabelling, SharesOutAGroupOfWindowsThatBlendsTwoVoicesApartInPitch) {
    // Quick turns of one voice at two pitches and speeds: windows that hear both meet each voice
    // a little below the clustering threshold and make a group of their own whose median pitch
    // spreads over both voices'. Such a group is no third voice; one whose pitch reads as one
    // voice's, between the two, is one.
    const PitchReading high{0.04, 0.02, 0.07, 0.03};
    const PitchReading low{0.08, 0.02, -0.17, 0.03};
    const PitchReading between{0.06, 0.02, -0.05, 0.02};
    struct Case {
        std::string name;
        bool pitch_of_both;  // else the group's pitch reads `between`
    };
    const std::vector<Case> cases = {
        {"windows hearing both voices", true},
        {"a voice of its own with a pitch between the two", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VoiceWindow> windows;
        std::vector<std::int64_t> expected;
        for (std::size_t k = 0; k < 36; ++k) {
            switch ((k / 6) % 3) {  // turns of six windows
                case 0:
                    windows.push_back(pitched_window(k, 8.0, high));
                    expected.push_back(1);
                    break;
                case 1:
                    windows.push_back(pitched_window(k, -8.0, low));
                    expected.push_back(2);
                    break;
                default: {
                    // Meets each voice at a mean cosine of about 0.87.
                    const bool reads_high = k % 2 == 0;
                    windows.push_back(
                        leaning_window(k, 28.0, c.pitch_of_both ? (reads_high ? high : low) : between));
                    expected.push_back(c.pitch_of_both ? (reads_high ? 1 : 2) : 3);
                }
            }
        }
        EXPECT_EQ(relabelled(windows), expected);
    }
}

TEST(WindowRelabelling, MovesAWindowWhoseMedianPitchIsAStrayReadByItsShareOfPitchedFrames) {
    // A low voice whose median pitch reads widely spread and a high voice whose pitch reads
    // steadily, apart in pitch, already grouped; one window given to the voice `given`, its
    // spectrum like the high voice's. A median pitch beyond the steady voice's, on the far side
    // from the other, is what the pitch search of a low voice gives when it finds its true pitch:
    // its share of pitched frames tells which voice it is.
    const PitchReading low{0.03, 0.02, 0.05, 0.08};
    const PitchReading high{0.10, 0.03, -0.18, 0.015};
    const PitchReading high_share_like_low{0.03, 0.02, -0.18, 0.015};
    struct Case {
        std::string name;
        PitchReading high_voice;
        PitchReading odd;
        std::int64_t given;     // 1: the low voice, 2: the high one
        std::int64_t expected;
    };
    const std::vector<Case> cases = {
        {"beyond the high voice, with the low voice's share", high, {0.03, 0.0, -0.30, 0.0}, 2, 1},
        {"beyond the high voice, with its share", high, {0.10, 0.0, -0.30, 0.0}, 2, 2},
        {"between the two, with the low voice's share", high, {0.03, 0.0, -0.06, 0.0}, 2, 2},
        {"beyond the widely spread low voice, with the high voice's share", high, {0.10, 0.0, 0.30, 0.0}, 1, 1},
        {"voices not apart in pitch", high_share_like_low, {0.01, 0.0, -0.30, 0.0}, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VoiceWindow> windows;
        for (std::size_t k = 0; k < 30; ++k) {
            const bool low_turn = (k / 6) % 2 == 0;  // turns of six windows
            windows.push_back(pitched_window(k, low_turn ? 8.0 : -8.0, low_turn ? low : c.high_voice));
            windows.back().cluster_id = low_turn ? 1 : 2;
        }
        windows[9] = pitched_window(9, -8.0, c.odd);
        windows[9].cluster_id = c.given;
        const std::vector<bool> moved = move_stray_pitch_reads(pointers_to(windows));
        std::vector<bool> expected_moved(windows.size(), false);
        expected_moved[9] = c.expected != c.given;
        EXPECT_EQ(moved, expected_moved);
        EXPECT_EQ(windows[9].cluster_id, c.expected);
        for (std::size_t k = 0; k < windows.size(); ++k) {
            if (k == 9) continue;
            EXPECT_EQ(windows[k].cluster_id, (k / 6) % 2 == 0 ? 1 : 2) << "window " << k;
        }
    }
}

TEST(WindowRelabelling, JudgesStrayPitchReadsByTheWellPitchedWindowsOfTheVoices) {
    // A low voice and a high one, apart in pitch; the middle of three low turns was grouped with
    // the high voice. Windows of a low voice whose pitch reads an octave off carry next to no
    // pitched frames, and six of them pull the high voice's mean share of pitched frames to
    // within a hair of the low voice's: only the windows that carry their voice's share tell the
    // two apart.
    const PitchReading low{0.035, 0.015, 0.05, 0.08};
    const PitchReading high{0.08, 0.015, -0.18, 0.015};
    const PitchReading high_share_like_low{0.035, 0.015, -0.18, 0.015};
    struct Case {
        std::string name;
        PitchReading high_voice;
        PitchReading middle;  // the middle low turn, given to the high voice
        std::int64_t expected;  // 1: the low voice, 2: the high one
    };
    const std::vector<Case> cases = {
        {"read an octave off, beyond the high voice", high, {0.01, 0.005, -0.25, 0.02}, 1},
        {"at the high voice's own pitch", high, {0.01, 0.005, -0.18, 0.0}, 2},
        {"beyond the high voice, with its share", high, {0.08, 0.0, -0.25, 0.0}, 2},
        {"voices whose well-pitched windows share alike", high_share_like_low, {0.01, 0.005, -0.25, 0.02}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VoiceWindow> windows;
        for (std::size_t k = 0; k < 30; ++k) {
            const std::size_t turn = k / 6;  // low, high, low, high, low
            const bool middle = turn == 2;
            const bool low_turn = turn % 2 == 0;
            windows.push_back(pitched_window(k, low_turn ? 8.0 : -8.0, middle ? c.middle : low_turn ? low : c.high_voice));
            windows.back().cluster_id = low_turn && !middle ? 1 : 2;
        }
        const std::vector<bool> moved = move_stray_pitch_reads(pointers_to(windows));
        for (std::size_t k = 0; k < windows.size(); ++k) {
            const bool middle = k / 6 == 2;
            const std::int64_t given = (k / 6) % 2 == 0 && !middle ? 1 : 2;
            const std::int64_t expected = middle ? c.expected : given;
            EXPECT_EQ(windows[k].cluster_id, expected) << "window " << k;
            EXPECT_EQ(moved[k], expected != given) << "window " << k;
        }
    }
}

// Windows of kinds given in turns of six, one turn of each kind in turn while any is left: each
// kind's pitch reading, the direction of its spectral part (pitched_window), how many windows,
// the voice it was grouped in (`given`) and the one it should end in (`expected`).
struct Turns {
    PitchReading reading;
    double degrees;
    int count;
    std::int64_t given;
    std::int64_t expected;
};

// The windows' voices after part_and_join_voices_by_pitch, and the voices expected.
std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> parted_and_joined(
    const std::vector<Turns>& kinds) {
    std::vector<VoiceWindow> windows;
    std::vector<std::int64_t> expected;
    std::vector<int> left;
    for (const Turns& kind : kinds) left.push_back(kind.count);
    bool any = true;
    while (any) {
        any = false;
        for (std::size_t t = 0; t < kinds.size(); ++t) {
            if (left[t] == 0) continue;
            const int turn = std::min(6, left[t]);
            left[t] -= turn;
            any = true;
            for (int k = 0; k < turn; ++k) {
                windows.push_back(pitched_window(windows.size(), kinds[t].degrees, kinds[t].reading));
                windows.back().cluster_id = kinds[t].given;
                expected.push_back(kinds[t].expected);
            }
        }
    }
    part_and_join_voices_by_pitch(pointers_to(windows));
    std::vector<std::int64_t> ids;
    for (const VoiceWindow& window : windows) ids.push_back(window.cluster_id);
    return {ids, expected};
}

// Kinds of windows, named, and the voices they should end in.
struct KindsCase {
    std::string name;
    std::vector<Turns> kinds;
};

void expect_voices(const std::vector<KindsCase>& cases) {
    for (const KindsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [ids, expected] = parted_and_joined(c.kinds);
        EXPECT_EQ(ids, expected);
    }
}

TEST(WindowRelabelling, SplitsAVoiceThatHoldsTwoVoicesApartInPitch) {
    // One voice low and slow against the same voice high and fast: the cosine put the windows of
    // the two together where each meets the other as closely as its own, and the low voice's
    // pitch may read lower in some sentences than in others (fewer pitched frames, a lower
    // median). The ids are numbered in the order they first appear.
    const PitchReading low{0.05, 0.02, 0.11, 0.04};
    const PitchReading low_reading_lower{0.01, 0.01, 0.02, 0.04};
    const PitchReading low_octave_off{0.05, 0.02, -0.25, 0.02};
    const PitchReading high{0.09, 0.02, -0.175, 0.02};
    expect_voices({
        {"the high voice and the part of the low one that reads lower grouped together",
         {{low, 8.0, 12, 1, 1}, {high, -8.0, 24, 2, 2}, {low_reading_lower, -8.0, 12, 2, 1}}},
        {"both voices in one group", {{low, 8.0, 18, 1, 1}, {high, -8.0, 18, 1, 2}}},
        {"a group of parts of both besides the two voices",
         {{low, 8.0, 12, 1, 1},
          {high, -8.0, 12, 2, 2},
          {low_reading_lower, -8.0, 6, 3, 1},
          {high, -8.0, 6, 3, 2}}},
        {"a part apart in pitch too small to tell a voice by (under a tenth of the windows)",
         {{low, 8.0, 33, 1, 1}, {high, -8.0, 3, 1, 1}}},
        {"a low voice whose median pitch reads an octave off in some sentences",
         {{low, 8.0, 18, 1, 1}, {low_octave_off, -8.0, 18, 1, 1}}},
    });
}

TEST(WindowRelabelling, JoinsVoicesAlikeInPitchThatTheGroupingKeptApart) {
    // Two groups of one low voice whose windows meet below the grouping's threshold, beside a
    // high voice apart from both in pitch. Alike in pitch, they are one voice down to the
    // pitch-alike threshold; two voices as far apart in spectrum are not joined, nor are two
    // near in spectrum whose pitch reads apart.
    const PitchReading low{0.03, 0.01, 0.05, 0.03};
    const PitchReading low_slightly_higher{0.035, 0.01, 0.08, 0.03};
    const PitchReading high{0.09, 0.02, -0.175, 0.02};
    expect_voices({
        {"meeting at about 0.88",
         {{low, 8.0, 12, 1, 1}, {high, -30.0, 12, 2, 2}, {low_slightly_higher, 36.0, 12, 3, 1}}},
        {"meeting at about 0.77",
         {{low, 8.0, 12, 1, 1}, {high, -30.0, 12, 2, 2}, {low_slightly_higher, 48.0, 12, 3, 3}}},
        {"near in spectrum, not alike in pitch",
         {{low, 8.0, 12, 1, 1}, {high, -30.0, 12, 2, 2}, {high, 36.0, 12, 3, 3}}},
    });
}

TEST(WindowRelabelling, GivesASmallVoiceWithAlmostNoPitchedFramesToTheVoiceItMeetsBest) {
    // A low voice and a high one, and a few windows grouped apart whose pitch search found next to
    // nothing (the low voice near the bottom of its range), their spectrum nearer the low voice's.
    const PitchReading low{0.03, 0.01, 0.05, 0.03};
    const PitchReading high{0.09, 0.02, -0.175, 0.02};
    const PitchReading unpitched{0.001, 0.001, -0.25, 0.01};
    const PitchReading pitched_between{0.03, 0.01, -0.05, 0.01};
    expect_voices({
        {"under a tenth of the windows",
         {{low, 8.0, 30, 1, 1}, {high, -30.0, 30, 2, 2}, {unpitched, 20.0, 4, 3, 1}}},
        {"as few windows, with pitched frames",
         {{low, 8.0, 30, 1, 1}, {high, -30.0, 30, 2, 2}, {pitched_between, 20.0, 4, 3, 3}}},
        {"a tenth of the windows or more",
         {{low, 8.0, 30, 1, 1}, {high, -30.0, 30, 2, 2}, {unpitched, 20.0, 12, 3, 3}}},
    });
}

}  // namespace
}  // namespace tindrel::speakers::internal
