// Scoring vectors against speaker profiles, ranking ties and the match rules.

#include <gtest/gtest.h>

#include <numeric>

#include "speakers/voiceprint.h"
#include "store/store_test_support.h"

namespace tindrel::store::testing {
namespace {

// The base class is built first, so `repo` is ready when these initialisers create the two
// dialogs. Tests ask about `dialog` and use `elsewhere` for speech that must not count as being in
// it.
struct ProfileStore : StoreFixture {
    std::int64_t dialog = repo->create_dialog("здесь").id;
    std::int64_t elsewhere = repo->create_dialog("где-то").id;

    // Without a name the speaker keeps its default one, which ranking and matching treat
    // differently from a name set by renaming.
    std::int64_t speaker(const std::optional<std::string>& name = std::nullopt) {
        const std::int64_t id = repo->create_speaker();
        if (name) repo->rename_speaker(id, *name);
        return id;
    }
    // Utterances of a speaker, remote, in the given dialog (tier 0 when it is the dialog asked about).
    void utterances(std::int64_t speaker_id, int count, std::int64_t in_dialog) {
        remote_utterance_rows(speaker_id, in_dialog, count);
    }
    // Scoring takes a batch and returns one list per query; with a single query that list is the
    // first.
    std::vector<SpeakerScore> scores(const core::Voiceprint& query, std::optional<std::int64_t> for_dialog) {
        const auto all = repo->score_voiceprints_against_speakers({query}, for_dialog);
        return all.at(0);
    }
    // The speaker `insert` gives a remote result with this hand-made vector; -1 for a new speaker.
    std::int64_t matched(const core::Voiceprint& query) {
        // The highest id before the insert tells old speakers from new: a speaker created by the
        // insert gets a larger id. COALESCE gives 0 while the table is empty, so the first speaker
        // also counts as new.
        const std::int64_t before = std::stoll(raw().value("SELECT COALESCE(MAX(id), 0) FROM speaker"));
        auto result = remote_result(100.0, 102.0);
        result.speaker_voiceprint = query;
        const auto utterance = repo->insert(result, dialog);
        return *utterance.speaker_id > before ? -1 : *utterance.speaker_id;
    }
};

// With one vector the centroid is that vector, so both parts of the score are 1: 0.1 * 1 + 0.9 *
// 1. One vector and no user name do not make a speaker stable. An empty batch gives an empty
// result.
TEST(SpeakerScores, OneEqualVectorScoresOne) {
    ProfileStore store;
    const auto a = store.speaker();
    store.voiceprint(a, handmade(0.3));
    const auto scores = store.scores(handmade(0.3), std::nullopt);
    ASSERT_EQ(scores.size(), 1u);
    EXPECT_EQ(scores[0].speaker_id, a);
    EXPECT_NEAR(scores[0].score, 1.0, 1e-6);
    EXPECT_FALSE(scores[0].is_stable);
    EXPECT_TRUE(store.repo->score_voiceprints_against_speakers({}, std::nullopt).empty());
}

TEST(SpeakerScores, UseTheBestOneTwoOrThreeVectorsByCount) {
    // In descending order, so the first `best` entries are also the highest cosines among the
    // vectors stored.
    const std::vector<double> cosines = {0.99, 0.9, 0.8, 0.7, 0.6, 0.5, 0.45, 0.4, 0.35, 0.3, 0.25, 0.2};
    struct Case {
        std::size_t vectors;
        std::size_t best;
    };
    // The counts sit on both sides of each step: 5 vectors still use the best one, 6 to 11 the
    // best two, and 12 the best three.
    for (const Case c : {Case{1, 1}, Case{5, 1}, Case{6, 2}, Case{11, 2}, Case{12, 3}}) {
        SCOPED_TRACE(c.vectors);
        ProfileStore store;
        const auto a = store.speaker();
        std::vector<core::Voiceprint> vectors;
        // Each vector in a plane of its own, so their centroid is not one of them.
        for (std::size_t i = 0; i < c.vectors; ++i) vectors.push_back(handmade(cosines[i], i + 1));
        for (const auto& vector : vectors) store.voiceprint(a, vector);
        // The centroid is a plain mean and is not scaled to unit length; cosine similarity ignores
        // length, so that does not change the result.
        core::Voiceprint mean(64, 0.0);
        for (const auto& vector : vectors) {
            for (std::size_t i = 0; i < 64; ++i) mean[i] += vector[i] / static_cast<double>(vectors.size());
        }
        // For 6 vectors this is (0.99 + 0.9) / 2 = 0.945; for 12 it is (0.99 + 0.9 + 0.8) / 3,
        // about 0.897.
        const double top =
            std::accumulate(cosines.begin(), cosines.begin() + static_cast<long>(c.best), 0.0) /
            static_cast<double>(c.best);
        // The centroid weighs a tenth and the best vectors the rest. With a single vector both
        // cosines are 0.99, and so is the score.
        const double expected = 0.1 * speakers::cosine_similarity(handmade(), mean) + 0.9 * top;
        EXPECT_NEAR(store.scores(handmade(), std::nullopt).at(0).score, expected, 1e-5);
    }
}

TEST(SpeakerScores, EqualScoresRankDialogThenNamedThenStableThenId) {
    ProfileStore store;
    const auto weak_low = store.speaker();     // 1: default-named, not stable
    const auto weak_high = store.speaker();    // 2: default-named, not stable
    const auto stable = store.speaker();       // 3: default-named, stable by 3 vectors
    const auto named = store.speaker("Анна");  // 4
    const auto in_dialog = store.speaker();    // 5: speaks in the dialog
    // Every vector is the same, so the scores tie and only the tie rules decide. weak_high is
    // stored before weak_low, so insertion order would give the wrong answer; `stable` is listed
    // three times to get its 3 vectors.
    for (const auto id : {weak_high, weak_low, stable, stable, stable, named, in_dialog}) {
        store.voiceprint(id, handmade(0.8));
    }
    store.utterances(in_dialog, 1, store.dialog);
    std::vector<std::int64_t> order;
    for (const auto& entry : store.scores(handmade(0.8), store.dialog)) order.push_back(entry.speaker_id);
    // Speaking in the dialog outranks a name, and a name outranks stability, even though in_dialog
    // has the highest id.
    EXPECT_EQ(order, (std::vector<std::int64_t>{in_dialog, named, stable, weak_low, weak_high}));
    // Without the dialog, speaker 5 is just another weak default-named speaker.
    order.clear();
    std::vector<bool> stability;
    for (const auto& entry : store.scores(handmade(0.8), std::nullopt)) {
        order.push_back(entry.speaker_id);
        stability.push_back(entry.is_stable);
    }
    EXPECT_EQ(order, (std::vector<std::int64_t>{named, stable, weak_low, weak_high, in_dialog}));
    // The named speaker is stable with a single vector: a user's name is enough, while a
    // default-named one needs more evidence.
    EXPECT_EQ(stability, (std::vector<bool>{true, true, false, false, false}));
}

// The vectors are stored under two ids before the merge. Afterwards the scores must show one
// entry, under the root, counting 1 + 2 vectors; neither speaker alone has the 3 that make it
// stable.
TEST(SpeakerScores, MergedSpeakersPoolTheirVectorsAndUtterances) {
    ProfileStore store;
    const auto root = store.speaker();
    const auto merged = store.speaker();
    store.voiceprint(root, handmade(0.9));
    store.voiceprint(merged, handmade(0.9, 2));
    store.voiceprint(merged, handmade(0.9, 3));
    store.utterances(merged, 1, store.elsewhere);
    store.repo->merge_speakers({merged}, root);
    const auto scores = store.scores(handmade(), std::nullopt);
    ASSERT_EQ(scores.size(), 1u);
    EXPECT_EQ(scores[0].speaker_id, root);
    EXPECT_TRUE(scores[0].is_stable);  // 3 vectors of the kind
}

TEST(SpeakerScores, NeuralQueryAgainstOnlyHandmadeVoiceprintsIsEmpty) {
    ProfileStore store;
    store.voiceprint(store.speaker(), handmade());
    // The result keeps one list per query in query order, so a query with nothing of its own kind
    // still holds its place with an empty list.
    const auto all = store.repo->score_voiceprints_against_speakers({neural(), handmade()}, std::nullopt);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[0].empty());
    EXPECT_EQ(all[1].size(), 1u);
    // With neural voiceprints too, a neural query falls through to the neural index.
    const auto b = store.speaker();
    store.voiceprint(b, neural(0.9));
    const auto neural_scores = store.scores(neural(), std::nullopt);
    // The first speaker has hand-made vectors only, so it does not appear for a neural query.
    ASSERT_EQ(neural_scores.size(), 1u);
    EXPECT_EQ(neural_scores[0].speaker_id, b);
}

TEST(SpeakerScores, UnreadableVectorsAreSkipped) {
    ProfileStore store;
    const auto a = store.speaker();
    // The rows name speaker 1, which is `a`, the first speaker of a new store. They hold text that
    // is not JSON, an empty array, an object, an array with a string in it, and a vector of
    // another kind.
    store.raw().exec(
        "INSERT INTO speaker_voiceprint (speaker_id, embedding_model, embedding_version, vector_json, "
        "created_at) VALUES (1, 'local_mfcc_pitch', '2', 'not json', 0), "
        "(1, 'local_mfcc_pitch', '2', '[]', 0), (1, 'local_mfcc_pitch', '2', '{\"a\": 1}', 0), "
        "(1, 'local_mfcc_pitch', '2', '[1.0, \"x\"]', 0), (1, 'other_kind', '2', '[1.0]', 0)");
    // A speaker with no usable vector gets no entry at all, rather than a score of zero.
    EXPECT_TRUE(store.scores(handmade(), std::nullopt).empty());
    // One readable vector brings the speaker back, so the bad rows beside it do not spoil the
    // profile.
    store.voiceprint(a, handmade());
    EXPECT_EQ(store.scores(handmade(), std::nullopt).size(), 1u);
}

// Two speakers compete for one result. Each has a single vector, so its score equals the cosine
// given here: 0.1 * 0.97 + 0.9 * 0.97 = 0.97.
struct MatchCase {
    const char* name;
    double best;
    std::optional<std::string> best_name;
    // These are stored in the other dialog, so they can make a speaker stable (3 do, 1 does not)
    // without making it a speaker of the dialog asked about.
    int best_utterances;
    double next;
    std::optional<std::string> next_name;
    int next_utterances;
    bool matches;
};

// A margin of 0.01 fails against a named competitor and 0.03 passes. A stable best at 0.993 passes
// with only 0.008, and a weak competitor does not count at all. In the last case the margin is
// huge, so 0.96 fails on the threshold alone.
TEST(SingleResultMatch, ThresholdMarginAndStrongMatch) {
    const std::vector<MatchCase> cases = {
        {"weak default competitor outside the dialog is ignored", 0.97, std::nullopt, 1, 0.96, std::nullopt,
         1, true},
        {"strong stable match without a clear margin", 0.993, std::nullopt, 3, 0.985, "Иван", 0, true},
        {"named pair without a clear margin", 0.97, "Анна", 0, 0.96, "Иван", 0, false},
        {"weak default best needs a clear margin", 0.97, std::nullopt, 1, 0.96, "Иван", 0, false},
        {"clear margin over a named speaker", 0.99, std::nullopt, 1, 0.96, "Иван", 0, true},
        {"below the threshold", 0.96, "Анна", 5, 0.1, std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileStore store;
        const auto best = store.speaker(c.best_name);
        const auto next = store.speaker(c.next_name);
        store.voiceprint(best, handmade(c.best, 1));
        store.voiceprint(next, handmade(c.next, 2));
        store.utterances(best, c.best_utterances, store.elsewhere);
        store.utterances(next, c.next_utterances, store.elsewhere);
        // A refused match does not leave the result without a speaker: a new one is created, which
        // matched() reports as -1.
        EXPECT_EQ(store.matched(handmade()), c.matches ? best : -1);
    }
}

TEST(SingleResultMatch, SpeakerChoiceForOneResult) {
    ProfileStore store;
    const auto root = store.speaker();
    const auto merged = store.speaker();
    store.repo->merge_speakers({merged}, root);
    const auto neural_speaker = store.speaker("Нейро");
    store.voiceprint(neural_speaker, neural(0.8));

    auto assigned = self_result(1.0, 2.0);
    // An assigned speaker is used even for a self result, and a merged id is stored as its root.
    assigned.assigned_speaker_id = merged;
    EXPECT_EQ(store.repo->insert(assigned, store.dialog).speaker_id, root);

    // Without an assignment a self result gets no speaker, and neither does a remote result that
    // brings no voiceprint; no speaker is created for them.
    EXPECT_FALSE(store.repo->insert(self_result(3.0, 4.0), store.dialog).speaker_id.has_value());
    EXPECT_FALSE(store.repo->insert(remote_result(5.0, 6.0), store.dialog).speaker_id.has_value());

    auto by_neural = remote_result(7.0, 9.0);
    // The neural vector decides here: its cosine of 0.8 is enough, although the hand-made rules
    // above refuse 0.96.
    by_neural.clustering_voiceprint = neural();
    by_neural.speaker_voiceprint = handmade();
    EXPECT_EQ(store.repo->insert(by_neural, store.dialog).speaker_id, neural_speaker);

    auto unknown = remote_result(10.0, 12.0);
    // A cosine of 0.2 to the hand-made vector of the previous insert is far below the threshold,
    // so this voice gets a new speaker, whose default name ends in its id.
    unknown.speaker_voiceprint = handmade(0.2);
    const auto created = store.repo->insert(unknown, store.dialog);
    ASSERT_TRUE(created.speaker_id.has_value());
    EXPECT_EQ(created.speaker_display_name, "Собеседник_" + std::to_string(*created.speaker_id));
}

}  // namespace
}  // namespace tindrel::store::testing
