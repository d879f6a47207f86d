// Cluster plans: matching local clusters to stored speakers, provisional clusters, and storing
// clustered results.

#include <gtest/gtest.h>

#include "speakers/voiceprint.h"
#include "store/store_test_support.h"

namespace tindrel::store::testing {
namespace {

using core::TranscriptionResult;
using core::VoiceprintQuality;

// Checks how a repository turns diarised results into a cluster plan, and how storing those
// results acts on it. Tests seed speakers, build results by cluster, and compare the plan's two
// parts: assignments to stored speakers, and provisional clusters, which match nobody but may get
// a speaker of their own. Planning tests read the returned plan; storing tests call the insert
// methods and count rows through a raw connection. The fixture creates its dialog first, from the
// repository its base has already built, and the expected speaker ids rely on a fresh store
// numbering from 1.
struct PlanStore : StoreFixture {
    std::int64_t dialog = repo->create_dialog("импорт").id;

    // Creates the speaker through the repository but writes its vectors straight into the
    // database, so no utterance or dialog is needed. A nullopt vector adds no row, which lets a
    // test give a speaker one kind of voiceprint and leave the other without a candidate.
    std::int64_t speaker_with(const std::optional<core::Voiceprint>& handmade_vector,
                              const std::optional<core::Voiceprint>& neural_vector,
                              const std::optional<std::string>& name = std::nullopt) {
        const std::int64_t id = repo->create_speaker();
        if (name) repo->rename_speaker(id, *name);
        RawDb db = raw();
        for (const auto& vector : {handmade_vector, neural_vector}) {
            if (vector) insert_speaker_voiceprint(db, id, *vector);
        }
        return id;
    }
};

// Leaving `quality` out gives a result with no quality map, which planning takes as a confirmed
// voiceprint; pass `unconfident` to test the evidence limits.
TranscriptionResult clustered(std::int64_t cluster, double start, double end,
                              std::optional<core::Voiceprint> handmade_vector,
                              std::optional<core::Voiceprint> neural_vector,
                              std::optional<VoiceprintQuality> quality = std::nullopt) {
    TranscriptionResult result = remote_result(start, end);
    result.local_cluster_id = cluster;
    result.speaker_voiceprint = std::move(handmade_vector);
    result.clustering_voiceprint = std::move(neural_vector);
    result.voiceprint_quality = std::move(quality);
    return result;
}

VoiceprintQuality authoritative() {
    VoiceprintQuality quality = VoiceprintQuality::object();
    quality["authoritative_local_cluster"] = true;
    quality["is_confident_voiceprint"] = true;
    return quality;
}

// Both numbers describe a single result; planning adds them up over the cluster, so two results
// with 1 window and 0.8 s count as 2 windows and 1.6 s.
VoiceprintQuality unconfident(long long windows, double speech) {
    VoiceprintQuality quality = VoiceprintQuality::object();
    quality["is_confident_voiceprint"] = false;
    quality["voiceprint_window_count"] = windows;
    quality["speech_duration"] = speech;
    return quality;
}

// Both clusters resemble the one stored voice. The flag makes them distinct people, so one takes
// the speaker and the other becomes provisional instead of sharing it. Cluster 7 wins over 3, so a
// lower cluster id does not decide.
TEST(ClusterPlans, AuthoritativeClustersNeverShareASpeaker) {
    PlanStore store;
    // Takes ids 1 to 3, so the known speaker gets 4 and cluster id 3 is also the id of a speaker
    // without a voiceprint; a mix-up of the two kinds of id would show.
    for (int i = 0; i < 3; ++i) store.repo->create_speaker();
    const auto known = store.speaker_with(std::nullopt, neural(), "Мария");
    ASSERT_EQ(known, 4);
    const std::vector<TranscriptionResult> results = {
        clustered(7, 0.0, 1.0, std::nullopt, neural(0.9, 1), authoritative()),
        clustered(3, 1.0, 2.0, std::nullopt, neural(0.9, 2), authoritative()),
        clustered(7, 2.0, 3.0, std::nullopt, neural(0.9, 3), authoritative()),
    };
    const auto plan = store.repo->plan_speaker_clusters(results, store.dialog);
    EXPECT_EQ(plan.assignments, (ClusterAssignments{{3, std::nullopt}, {7, known}}));
    EXPECT_EQ(plan.provisional_cluster_ids, (std::set<std::int64_t>{3}));

    // Without the flag the two clusters may both be the same person.
    auto plain = results;
    for (auto& result : plain) result.voiceprint_quality.reset();
    EXPECT_EQ(store.repo->plan_speaker_clusters(plain, store.dialog).assignments,
              (ClusterAssignments{{3, known}, {7, known}}));
}

// Cluster 1 has no vectors and claims its speaker by assignment alone. The assigned id was merged
// away, so it must resolve to `known` before ownership is compared; otherwise cluster 2, close in
// voice and earlier in the list, could take the same speaker.
TEST(ClusterPlans, AssignedAuthoritativeResultOwnsItsSpeaker) {
    PlanStore store;
    const auto known = store.speaker_with(std::nullopt, neural(), "Мария");
    const auto merged = store.repo->create_speaker();
    store.repo->merge_speakers({merged}, known);
    auto assigned = clustered(1, 0.0, 1.0, std::nullopt, std::nullopt, authoritative());
    assigned.assigned_speaker_id = merged;
    const std::vector<TranscriptionResult> results = {
        clustered(2, 1.0, 2.0, std::nullopt, neural(0.95), authoritative()),
        assigned,
    };
    const auto plan = store.repo->plan_speaker_clusters(results, store.dialog);
    EXPECT_EQ(plan.assignments, (ClusterAssignments{{1, known}, {2, std::nullopt}}));
    EXPECT_EQ(plan.provisional_cluster_ids, (std::set<std::int64_t>{2}));
}

TEST(ClusterPlans, ShortClustersAreProvisionalOnlyWithNeuralEvidence) {
    PlanStore store;
    // Carries both kinds of vector, so a cluster left unassigned below has been compared with a
    // candidate and not merely met an empty store.
    store.speaker_with(handmade(0.0, 5), neural(0.0, 5), "Кто-то другой");
    struct Case {
        const char* name;
        bool with_neural;
        bool allow_short;
        long long windows;
        double speech;
        bool provisional;
    };
    const std::vector<Case> cases = {
        {"hand-made only", false, true, 1, 0.8, false},
        {"neural, short allowed, 2 windows, 1.6 s", true, true, 1, 0.8, true},
        {"neural, short not allowed", true, false, 1, 0.8, false},
        {"neural, 1 window in all", true, true, 0, 0.8, false},
        {"neural, 1.4 s of speech", true, true, 1, 0.7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TranscriptionResult> results;
        // Two results of 2.5 s make 5 s in all, under both the three members and the six seconds
        // that would make the cluster stable, so the quality numbers decide the outcome.
        for (int i = 0; i < 2; ++i) {
            results.push_back(clustered(9, i * 3.0, i * 3.0 + 2.5, handmade(0.5, 1 + i),
                                        c.with_neural ? std::optional(neural(0.5, 1 + i)) : std::nullopt,
                                        unconfident(c.windows, c.speech)));
        }
        const auto plan = store.repo->plan_speaker_clusters(results, store.dialog, c.allow_short);
        EXPECT_EQ(plan.assignments, (ClusterAssignments{{9, std::nullopt}}));
        EXPECT_EQ(plan.provisional_cluster_ids.count(9), c.provisional ? 1u : 0u);
    }
    // A confirmed voiceprint (no quality map at all) is enough for a short neural cluster, and
    // three members or six seconds make any cluster stable.
    const std::vector<TranscriptionResult> confirmed = {clustered(1, 0.0, 1.0, std::nullopt, neural(0.5, 1))};
    EXPECT_EQ(store.repo->plan_speaker_clusters(confirmed, std::nullopt, true).provisional_cluster_ids.size(),
              1u);
    EXPECT_TRUE(
        store.repo->plan_speaker_clusters(confirmed, std::nullopt, false).provisional_cluster_ids.empty());
    // Three half-second results last 1.5 s together, so the member count alone makes the cluster
    // stable.
    std::vector<TranscriptionResult> three;
    for (int i = 0; i < 3; ++i) three.push_back(clustered(1, i, i + 0.5, handmade(0.5, 1 + i), std::nullopt));
    EXPECT_EQ(store.repo->plan_speaker_clusters(three).provisional_cluster_ids.size(), 1u);
    // One member lasting exactly 6 s: the duration limit is inclusive and needs no second member.
    const std::vector<TranscriptionResult> long_one = {
        clustered(1, 0.0, 6.0, handmade(0.5, 1), std::nullopt)};
    EXPECT_EQ(store.repo->plan_speaker_clusters(long_one).provisional_cluster_ids.size(), 1u);
}

TEST(ClusterPlans, HandmadeCentroidIsTheFallbackOfAnUnmatchedNeuralOne) {
    PlanStore store;
    const auto by_voice = store.speaker_with(handmade(), std::nullopt);
    store.speaker_with(std::nullopt, neural(0.0, 7), "Совсем другой");
    const std::vector<TranscriptionResult> results = {
        clustered(1, 0.0, 1.0, handmade(0.93, 1), neural(0.9, 1)),
    };
    EXPECT_EQ(store.repo->plan_speaker_clusters(results).assignments, (ClusterAssignments{{1, by_voice}}));
    // 0.91 is below the cluster threshold.
    const std::vector<TranscriptionResult> weaker = {
        clustered(1, 0.0, 1.0, handmade(0.91, 1), neural(0.9, 1))};
    EXPECT_EQ(store.repo->plan_speaker_clusters(weaker).assignments, (ClusterAssignments{{1, std::nullopt}}));
}

// The first three results each miss one requirement: a remote source, a local cluster id, or a
// vector. Together they give an empty plan.
TEST(ClusterPlans, OnlyUsableRemoteResultsArePlanned) {
    PlanStore store;
    auto self = clustered(1, 0.0, 1.0, handmade(), std::nullopt);
    self.source = core::Source::self;
    auto no_cluster = clustered(2, 0.0, 1.0, handmade(), std::nullopt);
    no_cluster.local_cluster_id.reset();
    const auto no_vector = clustered(3, 0.0, 1.0, std::nullopt, std::nullopt);
    EXPECT_EQ(store.repo->plan_speaker_clusters({self, no_cluster, no_vector}), core::SpeakerClusterPlan{});
    // The authoritative flag stands in for the missing vectors: the cluster is planned and
    // provisional although it has nothing to match by.
    const auto flagged = clustered(4, 0.0, 1.0, std::nullopt, std::nullopt, authoritative());
    EXPECT_EQ(store.repo->plan_speaker_clusters({flagged}).provisional_cluster_ids,
              (std::set<std::int64_t>{4}));
}

TEST(MediaResults, ProvisionalClustersGetNewSpeakersInClusterOrder) {
    PlanStore store;
    // Each cluster lasts at least 7 s, enough to be stable. Cluster 5 comes first in the list so
    // that creation by cluster id differs from creation by order of appearance.
    const std::vector<TranscriptionResult> results = {
        clustered(5, 0.0, 7.0, handmade(0.2, 1), std::nullopt),
        clustered(2, 10.0, 17.0, handmade(0.2, 2), std::nullopt),
        clustered(5, 20.0, 27.0, handmade(0.2, 3), std::nullopt),
    };
    const auto stored = store.repo->insert_media_results(results, store.dialog, true, false);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1].speaker_id, 1);  // cluster 2 first
    EXPECT_EQ(stored[0].speaker_id, 2);
    EXPECT_EQ(stored[2].speaker_id, 2);
    EXPECT_EQ(stored[0].speaker_display_name, "Собеседник_2");
    // One voiceprint is kept for each result, not one for each cluster: cluster 5 adds two and
    // cluster 2 adds one.
    EXPECT_EQ(store.raw().count("speaker_voiceprint"), 3);
}

TEST(MediaResults, UnplannedClustersAndEmptyTextsStoreNothingOrNoSpeaker) {
    PlanStore store;
    std::vector<TranscriptionResult> results = {
        clustered(1, 0.0, 2.5, handmade(0.3, 1), std::nullopt),
        clustered(1, 3.0, 5.5, handmade(0.3, 2), std::nullopt),
    };
    // With planning switched off the results are still stored, without a speaker, and their
    // vectors go to the utterances.
    const auto stored = store.repo->insert_media_results(results, store.dialog, false, false);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_FALSE(stored[0].speaker_id.has_value());
    EXPECT_FALSE(stored[1].speaker_id.has_value());
    EXPECT_EQ(store.raw().count("utterance_voiceprint"), 2);

    const auto before = store.repo->list_dialogs();
    for (auto& result : results) result.text.clear();
    EXPECT_TRUE(store.repo->insert_media_results(results, store.dialog).empty());
    EXPECT_TRUE(store.repo->insert_media_results(results, 999).empty());  // not even the dialog is checked
    EXPECT_EQ(store.repo->list_dialogs(), before);
    // A single result with text is enough to make the call look up the dialog, and the unknown id
    // is then refused.
    results[0].text = "x";
    EXPECT_THROW(store.repo->insert_media_results(results, 999), std::invalid_argument);
}

TEST(MediaResults, AFailureRollsBackNewSpeakersToo) {
    PlanStore store;
    // Seven seconds make the cluster stable, so a speaker is created before the utterance is
    // written; a shorter one might leave nothing to roll back.
    std::vector<TranscriptionResult> results = {clustered(1, 0.0, 7.0, handmade(), std::nullopt)};
    // A text the utterances table refuses, so the write fails after the new speaker was created.
    store.raw().exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON utterances WHEN NEW.text = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    results[0].text = "boom";
    EXPECT_THROW(store.repo->insert_media_results(results, store.dialog), std::runtime_error);
    // Zero speakers proves that creating the speaker and writing the utterance share one
    // transaction.
    EXPECT_EQ(store.raw().count("speaker"), 0);
    EXPECT_EQ(store.raw().count("utterances"), 0);
}

TEST(MediaResults, AssignedResultKeepsTheGivenSpeakerResolved) {
    PlanStore store;
    const auto root = store.repo->create_speaker();
    const auto merged = store.repo->create_speaker();
    store.repo->merge_speakers({merged}, root);
    auto result = clustered(1, 0.0, 2.0, handmade(), std::nullopt);
    result.assigned_speaker_id = 12345;  // not consulted
    // The speaker passed as an argument wins over the result's own field, and a merged id is
    // followed to its root, so both the utterance and the voiceprint land on `root`.
    const auto stored = store.repo->insert_assigned_result(result, store.dialog, merged, false);
    EXPECT_EQ(stored.speaker_id, root);
    EXPECT_EQ(store.raw().value("SELECT speaker_id FROM speaker_voiceprint"), std::to_string(root));
    EXPECT_THROW(store.repo->insert_assigned_result(result, 4242, root), std::invalid_argument);
}

}  // namespace
}  // namespace tindrel::store::testing
