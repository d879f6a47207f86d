/*
 * Checks when neighbouring speaker turns are joined into one and what the joined turn carries. The
 * turns are made by hand with filler audio and two-number vectors, so a test can set span,
 * cluster, likeness and weakness separately. The tests go from joins by identity, through weak
 * turns joined backwards, forwards or between two turns of one speaker, to the final pass over
 * what was kept, the veto by stored scores and the new voiceprint of a merged turn. Joined lists
 * are mostly compared by shape or size, and lists that must stay as they were by whole turns.
 */
#include "speakers/turn_coalescer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace tindrel::speakers {
namespace {

using core::SpeakerTurn;
using core::Voiceprint;
using Turns = std::vector<SpeakerTurn>;

// A unit vector in the plane: turns 10° apart are alike (cos 0.985), 90° apart are not.
Voiceprint at_degrees(double degrees) {
    const double radians = degrees * std::numbers::pi / 180.0;
    // With a length of 1, the dot product of two such vectors is the cosine of the angle between
    // them: 0° and 40° give 0.766, 85° and 90° give 0.996.
    return {std::cos(radians), std::sin(radians)};
}

// A turn that is not weak: long enough, with a confident vector over enough windows.
SpeakerTurn strong_turn(double started_at, double ended_at, std::optional<std::int64_t> cluster,
                        std::optional<Voiceprint> vector) {
    // The audio holds 100 samples a second at two bytes each, so 4 s make 800 bytes. Rounding
    // matters below: 5.3 - 4.0 comes out just under 1.3 in floating point, and truncation would
    // give 129 samples, not 130.
    const double seconds = ended_at - started_at;
    return {.source = core::Source::remote,
            .started_at = started_at,
            .ended_at = ended_at,
            .sample_rate = 100,
            .pcm_bytes = core::PcmBytes(static_cast<std::size_t>(std::lround(seconds * 100)) * 2, 1),
            .clustering_voiceprint = std::move(vector),
            .local_cluster_id = cluster,
            .voiceprint_window_count = 4,
            .speech_duration = seconds,
            .is_confident_voiceprint = true};
}

// A turn too short to trust.
SpeakerTurn weak_turn(double started_at, double ended_at, std::optional<std::int64_t> cluster,
                      std::optional<Voiceprint> vector) {
    // Only the window count and the confidence differ from a strong turn. The span is left to the
    // caller, so a weak turn may be as long as a strong one.
    SpeakerTurn turn = strong_turn(started_at, ended_at, cluster, std::move(vector));
    turn.voiceprint_window_count = 1;
    turn.is_confident_voiceprint = false;
    return turn;
}

// What a coalesced list looks like: each turn's span, cluster and merge reason.
struct Shape {
    double started_at;
    double ended_at;
    std::optional<std::int64_t> cluster;
    std::optional<std::string> reason;
    // Lets one EXPECT_EQ compare whole lists, which checks the number of turns as well.
    bool operator==(const Shape&) const = default;
};

// Leaves out audio, vectors and window counts, so a test that cares about those has to look at the
// turns themselves.
std::vector<Shape> shape(const Turns& turns) {
    std::vector<Shape> shapes;
    for (const auto& turn : turns) {
        shapes.push_back({turn.started_at, turn.ended_at, turn.local_cluster_id, turn.merge_reason});
    }
    return shapes;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Shape.
// A dash stands for an absent cluster or reason.
void PrintTo(const Shape& s, std::ostream* os) {
    *os << "{" << s.started_at << "-" << s.ended_at << " cluster " << (s.cluster ? std::to_string(*s.cluster) : "-")
        << " " << s.reason.value_or("-") << "}";
}

// The PCM here is filler, so no vector is read from it, and joins rest on the vectors, clusters
// and scores that the tests set.
VoiceprintExtractor no_voiceprint() {
    return [](std::span<const std::uint8_t>, int, int) { return std::optional<Voiceprint>{}; };
}

SpeakerTurnCoalescer coalescer() { return SpeakerTurnCoalescer(no_voiceprint()); }

TEST(SpeakerTurnCoalescer, ReturnsListsOfAtMostOneTurnAsGiven) {
    EXPECT_TRUE(coalescer().coalesce({}).empty());
    const Turns one = {weak_turn(0.0, 0.4, std::nullopt, std::nullopt)};
    // Even a weak turn without a vector passes through whole when it has no neighbour to join.
    EXPECT_EQ(coalescer().coalesce(one), one);
}

TEST(SpeakerTurnCoalescer, JoinsNeighboursOfOneIdentity) {
    // Two strong turns with unlike voices: only their identity can join them.
    struct Case {
        std::string name;
        std::optional<std::int64_t> left_cluster;
        std::optional<std::int64_t> right_cluster;
        ClusterAssignments assignments;
        bool joined;
    };
    // Stored speakers count before local clusters: 1 and 2 both mapped to 7 join, while 1 mapped
    // to 7 stays apart from a 2 that is unmapped, matched to nobody or mapped to 8. Where neither
    // side has a stored speaker the local cluster decides, so 3 beside 3 joins whether the map
    // lacks it or holds no match. Two turns without a cluster are not one identity.
    const std::vector<Case> cases = {
        {"clusters of one stored speaker", 1, 2, {{1, 7}, {2, 7}}, true},
        {"clusters of two stored speakers", 1, 1, {{1, 7}}, true},
        {"one cluster mapped to different speakers", 1, 2, {{1, 7}, {2, 8}}, false},
        {"mapped beside unmapped", 1, 2, {{1, 7}}, false},
        {"mapped beside matched to nobody", 1, 2, {{1, 7}, {2, std::nullopt}}, false},
        {"unmapped beside mapped", 2, 1, {{1, 7}}, false},
        {"one local cluster without a map", 3, 3, {}, true},
        {"one local cluster matched to nobody", 3, 3, {{3, std::nullopt}}, true},
        {"different local clusters", 3, 4, {}, false},
        {"no clusters", std::nullopt, std::nullopt, {}, false},
    };
    for (const auto& c : cases) {
        const Turns turns = {strong_turn(0.0, 4.0, c.left_cluster, at_degrees(0.0)),
                             strong_turn(4.0, 8.0, c.right_cluster, at_degrees(90.0))};
        const Turns result = coalescer().coalesce(turns, c.assignments);
        if (c.joined) {
            // The joined turn keeps the left cluster: 1 beside 2 becomes cluster 1 from 0 to 8 s.
            EXPECT_EQ(shape(result), (std::vector<Shape>{{0.0, 8.0, c.left_cluster, "same_speaker"}})) << c.name;
        } else {
            EXPECT_EQ(result, turns) << c.name;
        }
    }
}

TEST(SpeakerTurnCoalescer, JoinsAWeakTurnToALikeNeighbour) {
    // Cluster 1 here meets cluster 2 in each case and no assignments are given, so identity cannot
    // join the two.
    const SpeakerTurn previous = strong_turn(0.0, 4.0, 1, at_degrees(0.0));
    struct Case {
        std::string name;
        SpeakerTurn current;
        std::optional<std::string> reason;  // absent: stays on its own
    };
    // At 4 s and 10° this turn would be strong and stay on its own. This one and the next each
    // change a single field, which shows that either field alone makes a turn weak.
    SpeakerTurn unconfident = strong_turn(4.0, 8.0, 2, at_degrees(10.0));
    unconfident.is_confident_voiceprint = false;
    SpeakerTurn one_window = strong_turn(4.0, 8.0, 2, at_degrees(10.0));
    one_window.voiceprint_window_count = 1;
    SpeakerTurn long_without_vector = strong_turn(4.0, 8.0, 2, std::nullopt);
    // Likeness joins a turn only if it is weak: at 10° the 4 s turn stays and the 2.4 s turn
    // joins, while at 40° even the short one stays. With no vector to compare, length decides: 1.0
    // s joins, 1.3 s does not.
    const std::vector<Case> cases = {
        {"strong and alike", strong_turn(4.0, 8.0, 2, at_degrees(10.0)), std::nullopt},
        {"short and alike", strong_turn(4.0, 6.4, 2, at_degrees(10.0)), "short_voiceprint_continuity"},
        {"short and unlike", strong_turn(4.0, 6.4, 2, at_degrees(40.0)), std::nullopt},
        {"not confident", unconfident, "short_voiceprint_continuity"},
        {"one window", one_window, "short_voiceprint_continuity"},
        {"hand-made only", [] {
             // With no clustering vector the comparison has to fall back on speaker_voiceprint,
             // here 5° from the previous turn.
             SpeakerTurn turn = strong_turn(4.0, 6.0, 2, std::nullopt);
             turn.speaker_voiceprint = at_degrees(5.0);
             return turn;
         }(), "short_voiceprint_continuity"},
        // A neural vector never continues a hand-made one.
        {"other vector kind", strong_turn(4.0, 6.0, 2, Voiceprint(256, 0.1)), std::nullopt},
        {"no vector, 1.0 s", weak_turn(4.0, 5.0, 2, std::nullopt), "missing_voiceprint_continuity"},
        {"no vector, 1.3 s", weak_turn(4.0, 5.3, 2, std::nullopt), std::nullopt},
        {"no vector, long", long_without_vector, std::nullopt},
    };
    for (const auto& c : cases) {
        const Turns turns = {previous, c.current};
        const Turns result = coalescer().coalesce(turns);
        if (c.reason) {
            EXPECT_EQ(shape(result), (std::vector<Shape>{{0.0, c.current.ended_at, 1, c.reason}})) << c.name;
        } else {
            EXPECT_EQ(result, turns) << c.name;
        }
    }
}

TEST(SpeakerTurnCoalescer, JoinsAWeakFirstTurnForwards) {
    const auto first_then_next = [&](double first_end, std::optional<std::int64_t> cluster) {
        return coalescer().coalesce({weak_turn(first_end - 1.0, first_end, cluster, std::nullopt),
                                     strong_turn(first_end, 6.0, 2, at_degrees(90.0))});
    };
    // The clusters differ and the first turn has no vector, so its 1 s length is what lets it
    // join. The merged turn keeps the first turn's cluster, not that of the longer second one.
    EXPECT_EQ(shape(first_then_next(1.0, 1)), (std::vector<Shape>{{0.0, 6.0, 1, "prefix_weak_to_next"}}));
    // 1.3 s without a vector is too long to follow anyone on trust...
    const Turns longer = coalescer().coalesce(
        {weak_turn(0.0, 1.3, 1, std::nullopt), strong_turn(1.3, 6.0, 2, at_degrees(90.0))});
    EXPECT_EQ(longer.size(), 2u);
    // ...unless the next turn is the same speaker.
    const Turns same = coalescer().coalesce(
        {weak_turn(0.0, 1.3, 2, std::nullopt), strong_turn(1.3, 6.0, 2, at_degrees(90.0))});
    // Both turns are of cluster 2, yet the reason expected is that of the forward join, not
    // "same_speaker".
    EXPECT_EQ(shape(same), (std::vector<Shape>{{0.0, 6.0, 2, "prefix_weak_to_next"}}));
    // A weak first turn with a like vector joins too; a strong one stays.
    const SpeakerTurn next = strong_turn(3.0, 6.0, 2, at_degrees(90.0));
    EXPECT_EQ(coalescer().coalesce({weak_turn(0.0, 3.0, 1, at_degrees(85.0)), next}).size(), 1u);
    // Span, cluster and vector match the line above, so the window count and confidence alone make
    // the difference.
    EXPECT_EQ(coalescer().coalesce({strong_turn(0.0, 3.0, 1, at_degrees(85.0)), next}).size(), 2u);
}

TEST(SpeakerTurnCoalescer, AWeakTurnBetweenOneSpeakerJoinsOnlyWithoutAVector) {
    // The turn placed between these two lasts 2 s without a vector, longer than the 1.3 s that
    // stays apart beside a neighbour of another cluster. Its joining rests on having one speaker
    // on both sides.
    const SpeakerTurn before = strong_turn(0.0, 4.0, 1, at_degrees(0.0));
    const SpeakerTurn after = strong_turn(6.0, 10.0, 1, at_degrees(0.0));
    // Joins the turn before; the turn after then joins the merged turn, which kept cluster 1.
    const Turns joined = coalescer().coalesce({before, weak_turn(4.0, 6.0, std::nullopt, std::nullopt), after});
    // Only the reason of the last join is left; the one from the middle turn's own join is
    // replaced.
    EXPECT_EQ(shape(joined), (std::vector<Shape>{{0.0, 10.0, 1, "same_speaker"}}));
    // Window counts add up over both joins, so each of the three turns must be counted exactly
    // once.
    EXPECT_EQ(joined[0].voiceprint_window_count, 4 + 1 + 4);

    // With a vector, even one like the speaker's, it stays its own turn.
    const Turns kept = {before, weak_turn(4.0, 6.0, 2, at_degrees(5.0)), after};
    // Beside a single neighbour, a 2 s turn at 5° joins by its voice, as in the hand-made case
    // above. Here the same speaker on both sides keeps it apart, so an interjection by a like
    // voice is not swallowed.
    EXPECT_EQ(coalescer().coalesce(kept), kept);
}

TEST(SpeakerTurnCoalescer, JoinsKeptNeighboursThatAMergeMadeOneSpeaker) {
    // The middle turn has no cluster and stays (it is strong and unlike the first). The weak turn
    // after it joins it by its voice and hands the merged turn its cluster 5, which is the first
    // turn's: the final pass then joins those two.
    const Turns turns = {strong_turn(0.0, 4.0, 5, at_degrees(0.0)),
                         strong_turn(4.0, 8.0, std::nullopt, at_degrees(90.0)),
                         weak_turn(8.0, 10.0, 5, at_degrees(85.0))};
    // The weak turn lies 5° from the middle one, so they join by voice first. The expected reason
    // is the final pass's, which shows that it ran after that join.
    EXPECT_EQ(shape(coalescer().coalesce(turns)), (std::vector<Shape>{{0.0, 10.0, 5, "adjacent_same_speaker"}}));
}

TEST(SpeakerTurnCoalescer, AStrongStoredMatchForAnotherSpeakerVetoesTheJoin) {
    struct Case {
        std::string name;
        std::vector<SpeakerScore> scores;
        ClusterAssignments assignments;  // of the neighbour's cluster 1
        bool joined;
    };
    // A veto needs a best score that is stable, high enough and clearly ahead: 0.97 over 0.93
    // holds, 0.97 over 0.95 does not, and 0.96 fails in spite of its lead of 0.06. A lone
    // candidate needs no runner-up to beat. A neighbour without a stored speaker is vetoed just
    // like one mapped to somebody else.
    const std::vector<Case> cases = {
        {"neighbour is another speaker", {{7, 0.97, true}, {8, 0.93, false}}, {{1, 9}}, false},
        {"neighbour is nobody", {{7, 0.97, true}, {8, 0.93, false}}, {}, false},
        {"no runner-up", {{7, 0.97, true}}, {{1, 9}}, false},
        {"neighbour is that speaker", {{7, 0.97, true}, {8, 0.93, false}}, {{1, 7}}, true},
        {"lead too small", {{7, 0.97, true}, {8, 0.95, false}}, {{1, 9}}, true},
        {"best not stable", {{7, 0.97, false}, {8, 0.93, false}}, {{1, 9}}, true},
        {"best below the threshold", {{7, 0.96, true}, {8, 0.90, false}}, {{1, 9}}, true},
        {"no scores", {}, {{1, 9}}, true},
    };
    const Voiceprint weak_vector = at_degrees(10.0);
    for (const auto& c : cases) {
        // Records each vector the provider is asked about, to show below whose voice was looked
        // up.
        std::vector<Voiceprint> asked;
        const SpeakerScoreProvider provider = [&](const Voiceprint& vector) {
            asked.push_back(vector);
            return c.scores;
        };
        // The weak turn's voice is like the neighbour's either way; only the veto keeps them apart.
        const Turns backwards = {strong_turn(0.0, 4.0, 1, at_degrees(0.0)), weak_turn(4.0, 6.0, 2, weak_vector)};
        EXPECT_EQ(coalescer().coalesce(backwards, c.assignments, provider).size(), c.joined ? 1u : 2u) << c.name;
        // The mirror case: the weak turn comes first and would join forwards, and the same scores
        // must decide in the same way.
        const Turns forwards = {weak_turn(0.0, 2.0, 2, weak_vector), strong_turn(2.0, 6.0, 1, at_degrees(0.0))};
        EXPECT_EQ(coalescer().coalesce(forwards, c.assignments, provider).size(), c.joined ? 1u : 2u) << c.name;
        // This check is fatal because reading asked[0] from an empty list is undefined. The first
        // vector looked up must be the weak turn's at 10°, not its neighbour's at 0°.
        ASSERT_FALSE(asked.empty()) << c.name;
        EXPECT_EQ(asked[0], weak_vector) << c.name;
    }
    // Without a provider nothing vetoes.
    const Turns turns = {strong_turn(0.0, 4.0, 1, at_degrees(0.0)), weak_turn(4.0, 6.0, 2, weak_vector)};
    // The same turns and map stay two in the first case above, where the scores speak against the
    // join.
    EXPECT_EQ(coalescer().coalesce(turns, {{1, 9}}).size(), 1u);
}

TEST(SpeakerTurnCoalescer, MergesWithItsOwnVoiceprintExtractor) {
    // The expectations inside the callback run only if it is called, so the count is what proves
    // that it was, and once only for the one join.
    int calls = 0;
    const SpeakerTurnCoalescer scripted([&](std::span<const std::uint8_t> pcm, int rate, int width) {
        ++calls;
        EXPECT_EQ(pcm.size(), 2u * 600u);  // 4 s and 2 s at 100 Hz
        EXPECT_EQ(rate, 100);
        EXPECT_EQ(width, 2);
        // This vector lies about 53° from the one set on the first turn, so finding it in the
        // result shows that it came from the extractor and was not carried over.
        return std::optional<Voiceprint>(Voiceprint{0.6, 0.8});
    });
    const Turns result = scripted.coalesce({strong_turn(0.0, 4.0, 1, at_degrees(0.0)),
                                            weak_turn(4.0, 6.0, 1, std::nullopt)});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result[0].speaker_voiceprint, (Voiceprint{0.6, 0.8}));
}

}  // namespace
}  // namespace tindrel::speakers
