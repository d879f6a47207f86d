// Dialogs: titles, the dialog list and its order, and deleting a dialog with all that is in it.

#include <gtest/gtest.h>

#include "store/store_test_support.h"

namespace tindrel::store::testing {
namespace {

// Stripping covers Unicode spaces as well as ASCII ones: a no-break space leads the first title,
// and an ideographic space is part of a blank one.
TEST(Dialogs, TitlesAreStrippedAndMustNotBeEmpty) {
    StoreFixture store;
    const auto dialog = store.repo->create_dialog("\u00a0 Созвон с клиентом \n");
    EXPECT_EQ(dialog.title, "Созвон с клиентом");
    EXPECT_EQ(dialog.utterance_count, 0);
    EXPECT_FALSE(dialog.last_utterance_at.has_value());
    EXPECT_EQ(dialog.created_at, dialog.updated_at);

    const auto renamed = store.repo->rename_dialog(dialog.id, "  Итоги  ");
    EXPECT_EQ(renamed.title, "Итоги");
    // Not strictly greater, because the clock may not have advanced between the two calls.
    EXPECT_GE(renamed.updated_at, dialog.updated_at);
    EXPECT_EQ(renamed.created_at, dialog.created_at);

    for (const char* blank : {"", "   ", "\t\u3000"}) {
        // Caught by hand rather than with EXPECT_THROW, so that the message can be compared too.
        try {
            store.repo->create_dialog(blank);
            ADD_FAILURE() << "accepted a blank title";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Dialog title cannot be empty.");
        }
    }
    EXPECT_THROW(store.repo->rename_dialog(dialog.id, " "), std::invalid_argument);
    try {
        store.repo->rename_dialog(999, "x");
        ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Dialog does not exist: 999");
    }
    // Neither the refused creations nor the failed renames left a row behind.
    EXPECT_EQ(store.repo->list_dialogs().size(), 1u);
}

TEST(Dialogs, ListOrdersByLatestUtteranceThenCreationThenId) {
    StoreFixture store;
    const auto a = store.repo->create_dialog("a");
    const auto b = store.repo->create_dialog("b");
    const auto c = store.repo->create_dialog("c");
    const auto d = store.repo->create_dialog("d");
    // A second connection to the same file sets the times directly, since the store stamps them
    // from the clock.
    RawDb raw = store.raw();
    // a and b: same activity time and creation time (id decides); c: created later with the same
    // activity time; d: its latest utterance is the most recent activity.
    raw.exec("UPDATE dialog SET created_at = 100, updated_at = 500 WHERE id IN (" + std::to_string(a.id) +
             ", " + std::to_string(b.id) + ")");
    raw.exec("UPDATE dialog SET created_at = 200, updated_at = 500 WHERE id = " + std::to_string(c.id));
    raw.exec("UPDATE dialog SET created_at = 50, updated_at = 10 WHERE id = " + std::to_string(d.id));
    // The later utterance goes in first, so the expected 900.0 must come from the greatest start
    // time and not from the last row inserted.
    store.repo->insert(self_result(900.0, 901.0), d.id);
    store.repo->insert(self_result(400.0, 401.0), d.id);
    // Set back to 10 after the inserts, so that d can lead the list only through its utterance at
    // 900.
    raw.exec("UPDATE dialog SET updated_at = 10 WHERE id = " + std::to_string(d.id));

    std::vector<std::int64_t> order;
    for (const auto& dialog : store.repo->list_dialogs()) order.push_back(dialog.id);
    // d leads with 900 against 500 for the others, which have no utterances and count by
    // updated_at. Among those, c was created at 200 and precedes the two from 100, and b precedes
    // a by its higher id.
    EXPECT_EQ(order, (std::vector<std::int64_t>{d.id, c.id, b.id, a.id}));
    const auto listed = store.repo->list_dialogs().front();
    EXPECT_EQ(listed.utterance_count, 2);
    EXPECT_EQ(listed.last_utterance_at, 900.0);

    // One dialog read alone is the row the list shows; an unknown id is none.
    const auto found = store.repo->find_dialog(d.id);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->title, listed.title);
    EXPECT_EQ(found->utterance_count, 2);
    EXPECT_EQ(found->last_utterance_at, 900.0);
    EXPECT_EQ(found->created_at, listed.created_at);
    EXPECT_FALSE(store.repo->find_dialog(d.id + 100).has_value());
}

// Each table gets a row tied to the deleted dialog, and speaker 1 also gets data from the other
// dialog, so the test sees both what must go and what must stay.
TEST(Dialogs, DeleteRemovesEverythingOfTheDialogAndOrphanedDefaultSpeakers) {
    StoreFixture store;
    const auto keep = store.repo->create_dialog("keep");
    const auto gone = store.repo->create_dialog("gone");

    // Speaker 1 speaks in both dialogs; speaker 2 only in the deleted one.
    auto shared = remote_result(1.0, 3.0);
    shared.speaker_voiceprint = handmade();
    const auto in_keep = store.repo->insert(shared, keep.id);
    ASSERT_EQ(in_keep.speaker_id, 1);
    // The explicit assignment puts speaker 1 into the second dialog too, this time with a vector
    // of the other kind, so the deletion has to separate his data by source utterance.
    shared.assigned_speaker_id = 1;
    shared.clustering_voiceprint = neural();
    store.repo->insert(shared, gone.id);
    auto other = remote_result(5.0, 6.0);
    // A different vector, so the store makes a second speaker instead of recognising the first.
    other.speaker_voiceprint = handmade(0.0, 2);
    const auto lonely = store.repo->insert(other, gone.id);
    ASSERT_EQ(lonely.speaker_id, 2);
    store.repo->insert_dialog_summary(gone.id, "m", "M", "v1", "Итог", 2);
    // Cluster 1 points to speaker 2, so the recording refers to a speaker that the deletion is
    // going to remove.
    store.repo->record_media_diarization(gone.id, "job", "/m.wav", "m.wav", 3.0, "legacy", std::nullopt,
                                         {{0.0, 1.0, 1, false, "legacy", "speaker-turn-analyzer-v1"}},
                                         ClusterAssignments{{1, 2}});

    store.repo->delete_dialog(gone.id);

    RawDb raw = store.raw();
    EXPECT_EQ(raw.count("utterances"), 1);
    EXPECT_EQ(raw.count("utterance_voiceprint"), 1);
    // Speaker 1 keeps only the vector learned from the remaining dialog; one learned from a
    // deleted utterance may not outlive it.
    EXPECT_EQ(raw.rows("SELECT speaker_id, source_utterance_id FROM speaker_voiceprint"),
              std::vector<std::string>{"1|" + std::to_string(in_keep.id)});
    EXPECT_EQ(raw.count("dialog_summary"), 0);
    EXPECT_EQ(raw.count("media_recording"), 0);
    EXPECT_EQ(raw.count("speaker_activity"), 0);
    EXPECT_EQ(raw.count("recording_speaker"), 0);
    // Speaker 2 had a default name and no utterance outside the deleted dialog, so he goes with
    // it. Speaker 1 still speaks in the other one.
    EXPECT_EQ(raw.rows("SELECT id FROM speaker"), std::vector<std::string>{"1"});
    EXPECT_EQ(store.repo->list_dialogs().size(), 1u);
    // Deleting twice is an error, not a silent success.
    EXPECT_THROW(store.repo->delete_dialog(gone.id), std::invalid_argument);
}

// After close() the object still exists, but each call throws runtime_error, a different type from
// the invalid_argument used for bad input.
TEST(Store, ClosedStoreRefusesOperations) {
    StoreFixture store;
    store.repo->close();
    EXPECT_THROW(store.repo->list_dialogs(), std::runtime_error);
    EXPECT_THROW(store.repo->create_dialog("x"), std::runtime_error);
}

}  // namespace
}  // namespace tindrel::store::testing
