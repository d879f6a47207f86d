/*
 * Checks the arithmetic and the decision rules of speaker matching on small hand-built vectors,
 * whose cosines can be worked out on paper. Stored vectors are averaged into a centroid, a query
 * is scored against them, a ranked list yields one speaker id or none, and two speakers are
 * compared as possible duplicates. The tests share no state, and no audio is involved.
 */
#include "speakers/speaker_matching.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "speakers/voiceprint.h"

namespace tindrel::speakers {
namespace {

using core::Voiceprint;

// The first vector sets the length: after {1, 0}, the three values of {0, 1, 5} are left out and
// the mean stays {1, 0}.
TEST(SpeakerCentroid, IsTheRoundedUnitMeanOfVectorsOfTheFirstLength) {
    struct Case {
        const char* name;
        std::vector<Voiceprint> vectors;
        Voiceprint expected;
    };
    const std::vector<Case> cases = {
        {"no vectors", {}, {}},
        {"two axes", {{1.0, 0.0}, {0.0, 1.0}}, {0.707107, 0.707107}},
        {"scaled to unit length", {{3.0, 4.0}}, {0.6, 0.8}},
        {"other lengths are ignored", {{1.0, 0.0}, {0.0, 1.0, 5.0}, {1.0, 0.0}}, {1.0, 0.0}},
        {"a zero mean comes back unscaled", {{1.0, -2.0}, {-1.0, 2.0}}, {0.0, 0.0}},
        {"unrounded when unscaled", {{1e-7, 0.0}, {-1e-7, 0.0}}, {0.0, 0.0}},
        // 1/3 scaled: 0.3333333... rounds to six places.
        {"six decimal places",
         {{1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}},
         std::vector<double>(9, 0.333333)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Exact equality holds only because scaled results are rounded: {0.5, 0.5} divided by its
        // length gives 0.70710678..., which becomes 0.707107.
        EXPECT_EQ(centroid(c.vectors), c.expected);
    }
}

TEST(SpeakerScore, CountsOnlyVectorsOfTheQuerysLength) {
    const Voiceprint query = {1.0, 0.0};
    EXPECT_FALSE(speaker_score(query, {}).has_value());
    // With no vector of the query's length there is no score at all, which callers must tell apart
    // from a score of 0.
    EXPECT_FALSE(speaker_score(query, {{1.0, 0.0, 0.0}}).has_value());
    // One equal vector: the centroid and the best cosine are both 1.
    EXPECT_NEAR(*speaker_score(query, {{2.0, 0.0}, std::vector<double>(64, 0.1)}), 1.0, 1e-12);
    // An orthogonal and an equal vector: centroid cosine 0.707107, best cosine 1.
    EXPECT_NEAR(
        *speaker_score(query, {{0.0, 1.0}, {1.0, 0.0}}),
        CENTROID_SCORE_WEIGHT * cosine_similarity(query, {0.707107, 0.707107}) + BEST_VECTORS_SCORE_WEIGHT,
        1e-12);
}

// A speaker counts as stable here through a name of its own even with 0 utterances, while a
// default name with 1 utterance does not.
RankedSpeaker entry(std::int64_t id, double score, int tier, bool default_named, std::int64_t utterances) {
    RankedSpeaker ranked;
    ranked.profile.speaker_id = id;
    ranked.profile.is_default_name = default_named;
    ranked.profile.utterance_count = utterances;
    ranked.score = score;
    ranked.tier = tier;
    return ranked;
}

// A lead of 0.005 over a rival of another tier still matches, while a lead of 0.015 within the
// same tier does not. Without confidence even 0.999 outside the dialog finds nobody.
TEST(ResidualVoiceprintMatch, ConfidenceDecidesTheThresholdAndTheStrongRuleComparesWithinTheTier) {
    struct Case {
        const char* name;
        std::vector<RankedSpeaker> ranked;
        bool confident;
        std::optional<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"nobody", {}, true, std::nullopt},
        {"confident dialog speaker", {entry(1, 0.97, DIALOG_SPEAKER_TIER, true, 1)}, true, 1},
        {"not confident needs 0.985", {entry(1, 0.98, DIALOG_SPEAKER_TIER, true, 1)}, false, std::nullopt},
        {"not confident at 0.985", {entry(1, 0.985, DIALOG_SPEAKER_TIER, true, 1)}, false, 1},
        {"not confident outside the dialog",
         {entry(1, 0.999, NAMED_SPEAKER_TIER, false, 9)},
         false,
         std::nullopt},
        {"strong named speaker elsewhere",
         {entry(1, 0.995, NAMED_SPEAKER_TIER, false, 0), entry(2, 0.99, DEFAULT_NAMED_SPEAKER_TIER, true, 1)},
         true,
         1},
        {"strong but a close rival of its own tier",
         {entry(1, 0.995, NAMED_SPEAKER_TIER, false, 0), entry(2, 0.98, NAMED_SPEAKER_TIER, false, 0)},
         true,
         std::nullopt},
        {"strong but not stable", {entry(1, 0.999, DEFAULT_NAMED_SPEAKER_TIER, true, 1)}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(match_residual_voiceprint(c.ranked, c.confident), c.expected);
    }
}

TEST(DuplicateLikeness, NeedsBothCentroidsAndEveryCrossPairOfSubProfiles) {
    const Voiceprint a = {1.0, 0.0};
    const Voiceprint near_a = {std::cos(0.05), std::sin(0.05)};  // cosine 0.99875
    const Voiceprint far = {0.0, 1.0};
    // The order is hand-made centroid, neural centroid, then the hand-made and the neural
    // sub-profiles.
    const SpeakerVoices left{a, a, {a}, {a}};
    const auto same = duplicate_likeness(left, SpeakerVoices{near_a, a, {near_a}, {a}});
    ASSERT_TRUE(same.has_value());
    EXPECT_NEAR(same->handmade_cosine, std::cos(0.05), 1e-12);
    EXPECT_NEAR(same->neural_cosine, 1.0, 1e-12);
    // One differing kind is enough to refuse: here the hand-made cosine is 0 and the neural one 1,
    // and the next check swaps them.
    EXPECT_FALSE(duplicate_likeness(left, SpeakerVoices{far, a, {far}, {a}}).has_value());
    EXPECT_FALSE(duplicate_likeness(left, SpeakerVoices{a, far, {a}, {far}}).has_value());
    // The centroids agree, but one member of the right group does not.
    EXPECT_FALSE(duplicate_likeness(left, SpeakerVoices{a, a, {a, far}, {a}}).has_value());
    EXPECT_FALSE(duplicate_likeness(left, SpeakerVoices{a, a, {a}, {a, far}}).has_value());
    // Centroids whose cosine is not a number never make a pair.
    const Voiceprint huge = {1e200, 1e200};
    // Squaring 1e200 overflows a double to infinity. Comparisons with NaN are false, so a test
    // written as "refuse if below the threshold" would let this pair through. The empty
    // sub-profile groups leave the refusal to the centroids alone.
    EXPECT_FALSE(
        duplicate_likeness(SpeakerVoices{huge, a, {}, {}}, SpeakerVoices{huge, a, {}, {}}).has_value());
}

}  // namespace
}  // namespace tindrel::speakers
