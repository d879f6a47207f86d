// Speakers: default names, canonical links, rename, merge, label deletion, listing, orphan
// clean-up and the voiceprints a speaker learns.

#include <gtest/gtest.h>

#include "speakers/voiceprint.h"
#include "store/store_test_support.h"

namespace tindrel::store::testing {
namespace {

// Exercises the speaker operations of the repository on a store with one dialog, then checks the
// results through its listing methods and in the raw tables. A merge only sets
// canonical_speaker_id, which points at the group's root; readers follow that link to find the
// speaker and name to show, while utterances keep the speaker they were stored with. The fixture
// can insert attributed speech and can write links directly, past the repository, to build chains
// and cycles. The tests count on a fresh store numbering its speakers from 1 in order of creation.
struct SpeakerStore : StoreFixture {
    // The base class is constructed first, so repo is ready here. This is the first dialog of the
    // file, which is why raw inserts below can use dialog_id 1.
    std::int64_t dialog = repo->create_dialog("d").id;

    // A remote utterance attributed to `speaker`, with a hand-made vector in its own plane.
    core::Utterance speak(std::int64_t speaker, double at, std::size_t plane = 1) {
        auto result = remote_result(at, at + 2.0);
        result.speaker_voiceprint = handmade(0.5, plane);
        result.assigned_speaker_id = speaker;
        return repo->insert(result, dialog);
    }
    void link(std::int64_t speaker, std::optional<std::int64_t> target) {
        // Nothing is checked here beyond the database's own constraints, so a link may point at a
        // speaker that is itself linked, or close a circle.
        raw().exec("UPDATE speaker SET canonical_speaker_id = " +
                   (target ? std::to_string(*target) : "NULL") + " WHERE id = " + std::to_string(speaker));
    }
    Rows links() { return raw().rows("SELECT id, canonical_speaker_id FROM speaker ORDER BY id"); }
};

TEST(Speakers, CreatedDefaultNamedAndRenamedThroughAnyMember) {
    SpeakerStore store;
    const std::int64_t first = store.repo->create_speaker();
    const std::int64_t second = store.repo->create_speaker();
    EXPECT_EQ(first, 1);
    const auto listed = store.repo->list_speakers();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].display_name, "Собеседник_1");
    EXPECT_EQ(listed[0].canonical_display_name, "Собеседник_1");
    EXPECT_FALSE(listed[0].canonical_speaker_id.has_value());

    store.repo->merge_speakers({second}, first);
    // The new name goes to the root of the group, speaker 1, with the spaces and the tab at its
    // ends removed.
    store.repo->rename_speaker(second, "  Анна Петровна \t");
    const auto renamed = store.repo->list_speakers();
    EXPECT_EQ(renamed[0].display_name, "Анна Петровна");
    EXPECT_EQ(renamed[1].display_name, "Собеседник_2");  // the merged speaker keeps its own name
    EXPECT_EQ(renamed[1].canonical_speaker_id, first);
    EXPECT_EQ(renamed[1].canonical_display_name, "Анна Петровна");

    try {
        // The name is empty once trimmed, so it is refused like an empty one.
        store.repo->rename_speaker(first, "  ");
        ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Speaker name cannot be empty.");
    }
    store.repo->rename_speaker(999, "Никто");  // no row: nothing happens
    EXPECT_EQ(store.repo->list_speakers().size(), 2u);
}

TEST(Speakers, ResolutionFollowsLinksAndStopsOnCycles) {
    SpeakerStore store;
    for (int i = 0; i < 4; ++i) store.repo->create_speaker();
    store.link(2, 1);
    store.link(3, 2);  // deeper than the store itself ever writes
    // The walk goes 3, 2, 1 and ends at the speaker without a link. An id that has no row, such as
    // 77 below, resolves to itself.
    EXPECT_EQ(store.repo->resolve_canonical_speaker_id(3), 1);
    EXPECT_EQ(store.repo->resolve_canonical_speaker_id(1), 1);
    EXPECT_EQ(store.repo->resolve_canonical_speaker_id(77), 77);
    store.link(1, 3);  // a damaged database: 1 -> 3 -> 2 -> 1
    // The walk visits 1, 3 and 2 and must stop when it meets 1 again. Without that check the test
    // would hang rather than fail.
    EXPECT_EQ(store.repo->resolve_canonical_speaker_id(1), 1);
    EXPECT_EQ(store.repo->resolve_canonical_speaker_id(4), 4);
    // Whole-table readers (profiles, the duplicate repair at start-up) end their walks too.
    store.raw().exec(
        "INSERT INTO speaker_voiceprint (speaker_id, embedding_model, embedding_version, vector_json, "
        "created_at) VALUES (2, 'local_mfcc_pitch', '2', '[1.0, 0.0]', 0)");
    // Speaker 2, inside the cycle, has the only voiceprint, so the result holds one candidate for
    // the one vector asked about.
    EXPECT_EQ(store.repo->score_voiceprints_against_speakers({{1.0, 0.0}}).at(0).size(), 1u);
    EXPECT_EQ(store.repo->finalize_dialog_speakers(store.dialog), 0);
    // Passing means that the start comes to an end at all on a file whose links form a circle.
    store.reopen();
}

TEST(Speakers, MergeLinksSourceRootsToTheTargetRoot) {
    SpeakerStore store;
    for (int i = 0; i < 7; ++i) store.repo->create_speaker();
    store.speak(3, 10.0);
    store.speak(5, 20.0);
    store.link(5, 3);
    store.repo->rename_speaker(7, "Иван");

    // Speaker 5 already links to 3. Both end up linked directly to 7, so a merge leaves groups one
    // level deep instead of the chain 5, 3, 7.
    store.repo->merge_speakers({3, 5}, 7);
    EXPECT_EQ(store.links(), (Rows{"1|NULL", "2|NULL", "3|7", "4|NULL", "5|7", "6|NULL", "7|NULL"}));
    for (const auto& utterance : store.repo->list_utterances(store.dialog)) {
        EXPECT_EQ(utterance.speaker_id, 7);
        EXPECT_EQ(utterance.speaker_display_name, "Иван");
    }
    // Rows are never rewritten by a merge.
    EXPECT_EQ(store.raw().rows("SELECT speaker_id FROM utterances ORDER BY id"), (Rows{"3", "5"}));

    // A target given by a merged speaker links to its root; a member of the target's own group
    // changes nothing.
    store.repo->merge_speakers({1}, 5);
    // Speaker 5 was given as the target, but its root is 7, so 1 links to 7.
    EXPECT_EQ(store.raw().value("SELECT canonical_speaker_id FROM speaker WHERE id = 1"), "7");
    // All columns are compared, updated_at included, so a merge without effect must not touch the
    // edit time either.
    const auto before = store.raw().rows("SELECT * FROM speaker ORDER BY id");
    // All three sources resolve to the target's root. Linking 7 here would point it at itself.
    store.repo->merge_speakers({3, 7, 5}, 7);
    store.repo->merge_speakers({}, 2);
    store.repo->merge_speakers({404}, 2);  // a source without a row changes nothing
    EXPECT_EQ(store.raw().rows("SELECT * FROM speaker ORDER BY id"), before);
    // A merge target without a row fails on the foreign key and writes nothing.
    EXPECT_THROW(store.repo->merge_speakers({2}, 505), std::runtime_error);
    EXPECT_EQ(store.raw().value("SELECT canonical_speaker_id FROM speaker WHERE id = 2"), "NULL");
}

TEST(Speakers, MergeIntoOwnGroupChangesNothing) {
    SpeakerStore store;
    store.repo->create_speaker();
    store.repo->create_speaker();
    store.repo->merge_speakers({2}, 1);
    const auto before = store.raw().rows("SELECT * FROM speaker ORDER BY id");
    // Speaker 2 already links to 1, so both sides resolve to 1. Taking the ids as given would link
    // 1 to 2 and close a circle.
    store.repo->merge_speakers({1}, 2);
    store.repo->merge_speakers({2}, 1);
    EXPECT_EQ(store.raw().rows("SELECT * FROM speaker ORDER BY id"), before);
}

TEST(Speakers, DeletingALabelRemovesTheWholeGroup) {
    SpeakerStore store;
    for (int i = 0; i < 3; ++i) store.repo->create_speaker();
    store.speak(1, 10.0);
    store.speak(2, 20.0);
    store.speak(3, 30.0);
    store.repo->merge_speakers({2}, 1);
    RawDb raw = store.raw();
    raw.exec(
        "INSERT INTO media_recording (dialog_id, job_id, media_path, relative_path, duration_seconds, "
        "diarization_backend, created_at) VALUES (1, 'j', '/x', 'x', 1, 'legacy', 0)");
    // Cluster 1 belongs to the merged speaker 2, and cluster 2 to speaker 3, which must stay as it
    // is.
    raw.exec("INSERT INTO recording_speaker VALUES (1, 1, 2), (1, 2, 3)");

    store.repo->delete_speaker_label(2);  // through a merged member
    EXPECT_EQ(store.links(), Rows{"3|NULL"});
    // Speech survives the deletion without its attribution. The reference from utterances has no
    // delete action, so it has to be cleared before the speaker rows go.
    EXPECT_EQ(raw.rows("SELECT speaker_id FROM utterances ORDER BY id"), (Rows{"NULL", "NULL", "3"}));
    EXPECT_EQ(raw.rows("SELECT speaker_id FROM speaker_voiceprint"), Rows{"3"});
    // The cluster's row stays and loses just its speaker, so the recording still knows the
    // cluster.
    EXPECT_EQ(raw.rows("SELECT local_cluster_id, speaker_id FROM recording_speaker ORDER BY 1"),
              (Rows{"1|NULL", "2|3"}));
    EXPECT_EQ(raw.count("utterance_voiceprint"), 3);  // kept for later attribution
    store.repo->delete_speaker_label(99);
    EXPECT_EQ(store.repo->list_speakers().size(), 1u);
}

TEST(Speakers, ListCountsPerRow) {
    SpeakerStore store;
    store.repo->create_speaker();
    store.repo->create_speaker();
    store.speak(1, 1.0);
    store.speak(2, 5.0, 2);
    store.speak(2, 9.0, 3);
    store.repo->merge_speakers({2}, 1);
    const auto listed = store.repo->list_speakers();
    ASSERT_EQ(listed.size(), 2u);
    // Counts belong to the row, not the group: after the merge speaker 1 still shows its one
    // utterance and speaker 2 its two, not three at the root.
    EXPECT_EQ(listed[0].utterance_count, 1);
    EXPECT_EQ(listed[0].voiceprint_count, 1);
    EXPECT_EQ(listed[1].utterance_count, 2);
    EXPECT_EQ(listed[1].voiceprint_count, 2);
    EXPECT_EQ(listed[1].canonical_speaker_id, 1);
    // The two times may be equal, because creation and merge can fall on the same clock reading.
    EXPECT_GE(listed[1].updated_at, listed[1].created_at);
}

TEST(Speakers, OrphanCleanupKeepsAnythingInUse) {
    SpeakerStore store;
    for (int i = 0; i < 6; ++i) store.repo->create_speaker();
    store.speak(1, 1.0);                 // 1: has an utterance
    store.repo->merge_speakers({3}, 2);  // 2: a link target (3 links to it)
    RawDb raw = store.raw();
    raw.exec(
        "INSERT INTO speaker_voiceprint (speaker_id, embedding_model, embedding_version, vector_json, "
        "created_at) "
        "VALUES (4, 'local_mfcc_pitch', '2', '[1.0]', 0)");  // 4: a voiceprint, no utterance
    // The default name is tested against the speaker's own id, so the default name of 6 protects
    // speaker 5.
    store.repo->rename_speaker(5, "Собеседник_6");  // 5: someone else's default name is a user's name
    raw.exec(
        "UPDATE speaker SET display_name = 'Собеседник_6' WHERE id = 6");  // 6: its own default name again
    store.repo->cleanup_orphan_default_speakers();
    // Speaker 3 stays although it has neither speech nor a voiceprint, because it is linked to 2.
    // Speaker 6 goes: it is unused, unlinked and has its own default name.
    EXPECT_EQ(raw.rows("SELECT id FROM speaker ORDER BY id"), (Rows{"1", "2", "3", "4", "5"}));
}

TEST(Speakers, VoiceprintSourcesAreStoredOncePerSpeakerAndKind) {
    SpeakerStore store;
    store.repo->create_speaker();
    store.repo->create_speaker();
    auto result = remote_result(1.0, 3.0);
    result.speaker_voiceprint = handmade();
    result.clustering_voiceprint = neural();
    result.assigned_speaker_id = 1;
    const auto utterance = store.repo->insert(result, store.dialog);
    RawDb raw = store.raw();
    // The two voiceprints of the utterance give one row each for speaker 1, told apart by their
    // model and both pointing back to the utterance they came from. Speaker 2 gets none.
    EXPECT_EQ(
        raw.rows(
            "SELECT speaker_id, embedding_model, source_utterance_id FROM speaker_voiceprint ORDER BY id"),
        (Rows{"1|local_mfcc_pitch|" + std::to_string(utterance.id),
              "1|wespeaker_voxceleb_resnet34_lm|" + std::to_string(utterance.id)}));
}

}  // namespace
}  // namespace tindrel::store::testing
