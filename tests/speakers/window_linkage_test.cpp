// Clustering turns through their windows: groups are joined while the mean cosine over all pairs
// of their windows reaches the threshold, the most alike first.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "speakers/internal/hand_made_layout.h"
#include "speakers/internal/voice_pitch.h"
#include "speakers/internal/window_linkage.h"

namespace tindrel::speakers::internal {
namespace {

constexpr double PI = 3.14159265358979323846;

core::Voiceprint at_angle(double degrees, double length = 1.0) {
    return {length * std::cos(degrees * PI / 180.0), length * std::sin(degrees * PI / 180.0)};
}

WindowSum windows_of(const std::vector<core::Voiceprint>& vectors) {
    WindowSum sum;
    for (const core::Voiceprint& vector : vectors) sum.add(vector);
    return sum;
}

TEST(WindowLinkage, JoinsWhileTheMeanWindowCosineReachesTheThreshold) {
    struct Case {
        std::string name;
        std::vector<WindowSum> turns;
        double threshold;
        std::vector<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, 0.5, {}},
        {"one turn", {windows_of({at_angle(0)})}, 0.5, {1}},
        // cos 60° = 0.5: a mean exactly at the threshold joins.
        {"at the threshold", {windows_of({at_angle(0)}), windows_of({at_angle(60)})}, 0.5, {1, 1}},
        {"below the threshold", {windows_of({at_angle(0)}), windows_of({at_angle(61)})}, 0.5, {1, 2}},
        // Lengths do not count: each window is scaled to unit length first.
        {"lengths", {windows_of({at_angle(0, 50.0)}), windows_of({at_angle(10, 0.01)})}, 0.98, {1, 1}},
        // The two voices alternate; ids follow first appearance.
        {"alternating",
         {windows_of({at_angle(80), at_angle(90)}), windows_of({at_angle(0), at_angle(5)}),
          windows_of({at_angle(85)}), windows_of({at_angle(2)})},
         0.9,
         {1, 2, 1, 2}},
        // The two nearest join first; the third then meets their windows at a mean of
        // (cos 40° + cos 50°) / 2 = 0.70, below 0.75, though it is within 0.77 of the nearer.
        {"most alike first",
         {windows_of({at_angle(0)}), windows_of({at_angle(10)}), windows_of({at_angle(50)})},
         0.75,
         {1, 1, 2}},
        // A turn without windows, or with windows of norm 0 only, stays alone.
        {"no windows",
         {windows_of({at_angle(0)}), WindowSum{}, windows_of({{0.0, 0.0}}), windows_of({at_angle(1)})},
         0.5,
         {1, 2, 3, 1}},
        // Windows of another length never meet these.
        {"other lengths", {windows_of({at_angle(0)}), windows_of({{1.0, 0.0, 0.0}})}, -1.0, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cluster_by_window_linkage(c.turns, c.threshold), c.expected);
    }
}

// Joining the most alike pair of all, again and again, as long as it reaches the threshold.
std::vector<std::int64_t> joined_pair_by_pair(const std::vector<WindowSum>& turns, double threshold) {
    std::vector<WindowSum> groups = turns;
    std::vector<std::size_t> group_of(turns.size());
    for (std::size_t i = 0; i < turns.size(); ++i) group_of[i] = i;
    std::vector<bool> alive(turns.size(), true);
    while (true) {
        double best = -std::numeric_limits<double>::infinity();
        std::size_t left = 0;
        std::size_t right = 0;
        for (std::size_t a = 0; a < groups.size(); ++a) {
            for (std::size_t b = a + 1; b < groups.size(); ++b) {
                if (!alive[a] || !alive[b] || groups[a].count == 0 || groups[b].count == 0) continue;
                double dot = 0.0;
                for (std::size_t k = 0; k < groups[a].sum.size(); ++k)
                    dot += groups[a].sum[k] * groups[b].sum[k];
                const double likeness = dot / static_cast<double>(groups[a].count * groups[b].count);
                if (likeness > best) {
                    best = likeness;
                    left = a;
                    right = b;
                }
            }
        }
        if (!(best >= threshold)) break;
        for (std::size_t k = 0; k < groups[left].sum.size(); ++k) groups[left].sum[k] += groups[right].sum[k];
        groups[left].count += groups[right].count;
        alive[right] = false;
        for (std::size_t& group : group_of) {
            if (group == right) group = left;
        }
    }
    std::map<std::size_t, std::int64_t> ids;
    std::vector<std::int64_t> result;
    for (const std::size_t group : group_of) {
        result.push_back(ids.try_emplace(group, static_cast<std::int64_t>(ids.size()) + 1).first->second);
    }
    return result;
}

TEST(WindowLinkage, JoinsWhatJoiningTheMostAlikePairAgainAndAgainJoins) {
    std::mt19937 generator(5);
    std::normal_distribution<double> spread(0.0, 1.0);
    std::uniform_int_distribution<int> windows_per_turn(1, 6);
    std::uniform_int_distribution<int> voice_of_turn(0, 3);
    // Four voices of 8 values; windows scattered about them.
    std::vector<core::Voiceprint> voices(4, core::Voiceprint(8));
    for (core::Voiceprint& voice : voices) {
        for (double& value : voice) value = spread(generator);
    }
    for (int trial = 0; trial < 40; ++trial) {
        std::vector<WindowSum> turns(30);
        for (WindowSum& turn : turns) {
            const core::Voiceprint& voice = voices[static_cast<std::size_t>(voice_of_turn(generator))];
            for (int w = windows_per_turn(generator); w > 0; --w) {
                core::Voiceprint window = voice;
                for (double& value : window) value += 0.8 * spread(generator);
                turn.add(window);
            }
        }
        for (const double threshold : {0.2, 0.5, 0.7}) {
            SCOPED_TRACE("trial " + std::to_string(trial) + " at " + std::to_string(threshold));
            EXPECT_EQ(cluster_by_window_linkage(turns, threshold), joined_pair_by_pair(turns, threshold));
        }
    }
}

// Hand-made windows alike in all but their pitch: the share of pitched frames and the median
// pitch as given (each moved by `jitter` up, not at all or down in turn), the rest the same for
// every window, so that any two of them meet at a cosine above 0.95.
WindowSum pitched_windows(int count, double share, double pitch, double jitter = 0.01) {
    WindowSum sum;
    for (int k = 0; k < count; ++k) {
        core::Voiceprint window(HAND_MADE_VOICEPRINT_SIZE);
        for (std::size_t i = 0; i < window.size(); ++i) window[i] = i % 2 == 0 ? 0.15 : -0.12;
        const double moved = jitter * static_cast<double>(k % 3 - 1);
        window[PITCHED_SHARE_INDEX] = share + moved;
        window[MEDIAN_PITCH_INDEX] = pitch + moved;
        sum.add(window);
    }
    return sum;
}

TEST(WindowLinkage, KeepsHandMadeGroupsApartWhoseShareOfPitchedFramesAndMedianPitchBothLieApart) {
    struct Case {
        std::string name;
        std::vector<WindowSum> groups;
        std::vector<std::int64_t> kept_apart;
    };
    const std::vector<Case> cases = {
        {"one voice at two pitches and speeds",
         {pitched_windows(8, 0.03, 0.06), pitched_windows(8, 0.10, -0.18), pitched_windows(5, 0.03, 0.07)},
         {1, 2, 1}},
        // A low voice whose pitch reads an octave off in some sentences: its pitched frames stay
        // as few.
        {"the median pitch alone", {pitched_windows(8, 0.01, 0.05), pitched_windows(8, 0.01, -0.21)}, {1, 1}},
        {"the share alone", {pitched_windows(8, 0.03, 0.06), pitched_windows(8, 0.10, 0.06)}, {1, 1}},
        // Windows spread so widely in pitch that the two means say little.
        {"widely spread", {pitched_windows(8, 0.03, 0.06, 0.2), pitched_windows(8, 0.10, -0.18, 0.2)}, {1, 1}},
        {"too few windows", {pitched_windows(2, 0.03, 0.06), pitched_windows(8, 0.10, -0.18)}, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::int64_t> joined(c.groups.size(), 1);
        EXPECT_EQ(cluster_by_window_linkage(c.groups, 0.885), joined) << "the cosine alone joins them";
        EXPECT_EQ(cluster_by_window_linkage(c.groups, 0.885, PitchApart::never_joined), c.kept_apart);
    }
}

// Hand-made windows of one voice, at a given angle from a shared direction: two groups at `degrees`
// either side of it meet at a cosine of about cos(2 * degrees) (the pitch values, at most 0.1,
// move it a little), and the windows of one group at about 1.
WindowSum voice_part(int count, double degrees, double share, double pitch) {
    WindowSum sum;
    for (int k = 0; k < count; ++k) {
        core::Voiceprint window(HAND_MADE_VOICEPRINT_SIZE, 0.0);
        window[0] = std::cos(degrees * PI / 180.0);
        window[1] = std::sin(degrees * PI / 180.0);
        const double moved = 0.004 * static_cast<double>(k % 3 - 1);
        window[PITCHED_SHARE_INDEX] = share + moved;
        window[MEDIAN_PITCH_INDEX] = pitch + moved;
        sum.add(window);
    }
    return sum;
}

double mean_cosine(const WindowSum& a, const WindowSum& b) {
    double dot = 0.0;
    for (std::size_t i = 0; i < a.sum.size(); ++i) dot += a.sum[i] * b.sum[i];
    return dot / static_cast<double>(a.count * b.count);
}

TEST(WindowLinkage, JoinsHandMadeGroupsThatReadAlikeInPitchBelowTheCosineThreshold) {
    // Parts of one low voice met at 0.87, below the 0.885 at which hand-made groups are joined;
    // two voices whose pitch reads alike but whose spectra differ that much, or any two groups
    // whose share of pitched frames differs, stay apart.
    struct Case {
        std::string name;
        double half_angle;  // degrees
        double other_share;
        double other_pitch;
        std::vector<std::int64_t> joined;
    };
    const std::vector<Case> cases = {
        {"one voice at 0.87", 14.8, 0.035, 0.09, {1, 1}},
        {"one voice, its pitch as far apart as it may be", 14.8, 0.039, 0.109, {1, 1}},
        {"alike in pitch, at 0.84", 16.5, 0.035, 0.09, {1, 2}},
        {"the share apart", 14.8, 0.06, 0.09, {1, 2}},
        {"the median pitch apart", 14.8, 0.035, 0.13, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<WindowSum> groups = {voice_part(9, c.half_angle, 0.03, 0.06),
                                               voice_part(6, -c.half_angle, c.other_share, c.other_pitch)};
        const double cosine = mean_cosine(groups[0], groups[1]);
        ASSERT_LT(cosine, 0.885);
        ASSERT_GT(cosine, 0.83);
        EXPECT_EQ(cluster_by_window_linkage(groups, 0.885), (std::vector<std::int64_t>{1, 2}))
            << "the cosine alone keeps them apart";
        EXPECT_EQ(cluster_by_window_linkage(groups, 0.885, PitchApart::never_joined), c.joined) << cosine;
    }
    // Too few windows tell nothing of a pitch.
    const std::vector<WindowSum> few = {voice_part(9, 14.8, 0.03, 0.06), voice_part(2, -14.8, 0.03, 0.06)};
    EXPECT_EQ(cluster_by_window_linkage(few, 0.885, PitchApart::never_joined), (std::vector<std::int64_t>{1, 2}));
}

// Hand-made windows of a part of a voice whose spectra lie in one direction (`turn` degrees within
// the plane of voice_part's directions, then `lean` degrees out of it), their pitch values
// moved by 1.2 times their spreads down, not at all and up in turn (about one standard deviation),
// as a low voice's median pitch spreads widely.
struct PartPitch {
    double share;
    double share_spread;
    double pitch;
    double pitch_spread;
};
WindowSum spread_voice_part(int count, double turn, double lean, const PartPitch& reading) {
    WindowSum sum;
    for (int k = 0; k < count; ++k) {
        core::Voiceprint window(HAND_MADE_VOICEPRINT_SIZE, 0.0);
        window[0] = std::cos(lean * PI / 180.0) * std::cos(turn * PI / 180.0);
        window[1] = std::cos(lean * PI / 180.0) * std::sin(turn * PI / 180.0);
        window[2] = std::sin(lean * PI / 180.0);
        const double step = 1.2 * static_cast<double>(k % 3 - 1);
        window[PITCHED_SHARE_INDEX] = reading.share + reading.share_spread * step;
        window[MEDIAN_PITCH_INDEX] = reading.pitch + reading.pitch_spread * step;
        sum.add(window);
    }
    return sum;
}

TEST(WindowLinkage, TellsGroupsThatMeetCloseToTheThresholdApartByTheirMedianPitch) {
    // One low voice in two halves whose windows meet just under the threshold, its median pitch
    // read widely spread (sometimes its own, sometimes a peak near the shortest lag), and a high
    // voice whose pitch reads steadily, far from the low voice's in median pitch though not apart
    // by pitches_apart, and whose windows meet the later half just over the threshold. The
    // cosine joins the high voice with the later half; their pitch joins the two halves.
    const WindowSum first_half = spread_voice_part(12, 14.0, 0.0, {0.05, 0.025, 0.07, 0.09});
    const WindowSum later_half = spread_voice_part(12, -14.0, 0.0, {0.03, 0.025, 0.0, 0.09});
    const WindowSum high = spread_voice_part(12, -14.0, 24.0, {0.08, 0.025, -0.18, 0.03});
    const WindowSum high_nearer = spread_voice_part(12, -14.0, 20.0, {0.08, 0.025, -0.18, 0.03});
    // Near the first half in median pitch, but with many more pitched frames (a female voice
    // against a low male one).
    const WindowSum more_pitched = spread_voice_part(12, -14.0, 0.0, {0.13, 0.025, 0.0, 0.09});
    ASSERT_FALSE(pitches_apart(high, later_half));
    struct Case {
        std::string name;
        std::vector<WindowSum> groups;
        std::vector<std::int64_t> never_joined;  // what the cosine and pitches_apart alone give
        std::vector<std::int64_t> close_told_by_pitch;
    };
    const std::vector<Case> cases = {
        {"two halves of a low voice and a high voice", {first_half, later_half, high}, {1, 2, 2}, {1, 1, 2}},
        {"the two halves alone", {first_half, later_half}, {1, 2}, {1, 1}},
        {"the high voice and the later half alone", {later_half, high}, {1, 1}, {1, 2}},
        // Beyond CLOSE_LIKENESS the cosine alone tells.
        {"the high voice meeting the later half above 0.9", {later_half, high_nearer}, {1, 1}, {1, 1}},
        {"near in median pitch, apart in the share of pitched frames", {first_half, more_pitched}, {1, 2}, {1, 2}},
        {"too few windows to tell a pitch",
         {spread_voice_part(2, -14.0, 0.0, {0.03, 0.025, 0.0, 0.09}),
          spread_voice_part(2, -14.0, 24.0, {0.08, 0.025, -0.18, 0.03})},
         {1, 1},
         {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t a = 0; a < c.groups.size(); ++a) {
            for (std::size_t b = a + 1; b < c.groups.size(); ++b) {
                SCOPED_TRACE("groups " + std::to_string(a) + " and " + std::to_string(b) + " meet at " +
                             std::to_string(mean_cosine(c.groups[a], c.groups[b])));
            }
        }
        EXPECT_EQ(cluster_by_window_linkage(c.groups, 0.885, PitchApart::never_joined), c.never_joined);
        EXPECT_EQ(cluster_by_window_linkage(c.groups, 0.885, PitchApart::close_told_by_pitch), c.close_told_by_pitch);
    }
    // The premises: the halves meet under the threshold but above PITCH_ALIKE_THRESHOLD, the high
    // voice the later half between the threshold and CLOSE_LIKENESS (above it when nearer), and the
    // first half below PITCH_ALIKE_THRESHOLD.
    EXPECT_LT(mean_cosine(first_half, later_half), 0.885);
    EXPECT_GT(mean_cosine(first_half, later_half), PITCH_ALIKE_THRESHOLD);
    EXPECT_GE(mean_cosine(later_half, high), 0.885);
    EXPECT_LT(mean_cosine(later_half, high), CLOSE_LIKENESS);
    EXPECT_GT(mean_cosine(later_half, high_nearer), CLOSE_LIKENESS);
    EXPECT_LT(mean_cosine(first_half, high), PITCH_ALIKE_THRESHOLD);
    EXPECT_LT(mean_cosine(first_half, more_pitched), 0.885);
    EXPECT_GT(mean_cosine(first_half, more_pitched), PITCH_ALIKE_THRESHOLD);
}

}  // namespace
}  // namespace tindrel::speakers::internal
