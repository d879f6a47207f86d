// Summary versions: storing, listing and guarded edits.

#include <gtest/gtest.h>

#include "store/store_test_support.h"

namespace tindrel::store::testing {
namespace {

// Covers the insert path and both read paths. A summary's text is trimmed before it is stored, and
// listings run newest creation time first, with the higher id first on a tie.
TEST(DialogSummaries, StoredListedAndLatestByCreationThenId) {
    StoreFixture store;
    const auto dialog = store.repo->create_dialog("d");
    EXPECT_FALSE(store.repo->get_latest_dialog_summary(dialog.id).has_value());
    // The last two arguments are the creation and completion times. The new row starts at revision
    // 1 and takes its updated_at from the completion time, 150.0, not from the creation time.
    const auto older =
        store.repo->insert_dialog_summary(dialog.id, "qwen", "Qwen", "v3", "  # Итоги \n", 12, 100.0, 150.0);
    EXPECT_EQ(older.summary_text, "# Итоги");
    EXPECT_EQ(older.dialog_id, dialog.id);
    EXPECT_EQ(older.model_name, "qwen");
    EXPECT_EQ(older.model_label, "Qwen");
    EXPECT_EQ(older.prompt_version, "v3");
    EXPECT_EQ(older.source_utterance_count, 12);
    EXPECT_EQ(older.created_at, 100.0);
    EXPECT_EQ(older.completed_at, 150.0);
    EXPECT_EQ(older.revision, 1);
    EXPECT_EQ(older.updated_at, 150.0);
    // The dialog's time is set to the completion time, even when that is earlier.
    EXPECT_EQ(store.repo->list_dialogs().front().updated_at, 150.0);

    // Both summaries are created at 200.0, so only the id can order them. The second one also
    // completes earlier, at 205.0 against 210.0, so a sort by completion time would put them the
    // other way round and fail.
    const auto tie_a = store.repo->insert_dialog_summary(dialog.id, "m", "M", "v", "a", 1, 200.0, 210.0);
    const auto tie_b = store.repo->insert_dialog_summary(dialog.id, "m", "M", "v", "b", 1, 200.0, 205.0);
    std::vector<std::int64_t> order;
    for (const auto& summary : store.repo->list_dialog_summaries(dialog.id)) order.push_back(summary.id);
    EXPECT_EQ(order, (std::vector<std::int64_t>{tie_b.id, tie_a.id, older.id}));
    EXPECT_EQ(store.repo->get_latest_dialog_summary(dialog.id), tie_b);
    // The first of the pair had moved the dialog to 210.0, and the second moves it back to 205.0.
    EXPECT_EQ(store.repo->list_dialogs().front().updated_at, 205.0);

    // With both times left out, the stored creation and completion times must be exactly equal,
    // not merely close.
    const auto defaulted = store.repo->insert_dialog_summary(dialog.id, "m", "M", "v", "c", 1);
    EXPECT_EQ(defaulted.created_at, defaulted.completed_at);

    // Trimming comes before the emptiness check, so text made only of blanks is refused.
    // ADD_FAILURE is reached only when nothing was thrown.
    try {
        store.repo->insert_dialog_summary(dialog.id, "m", "M", "v", " \n ", 1);
        ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Summary text cannot be empty.");
    }
    EXPECT_THROW(store.repo->insert_dialog_summary(777, "m", "M", "v", "x", 1), std::invalid_argument);
}

// The last argument of an edit is the revision the caller believes is current; leaving it out
// skips that check. The accepted edits here take the row from revision 1 to 2 and then 3, while
// the refused ones in between change nothing.
TEST(DialogSummaries, EditsCheckRevisionsAndKeepProvenance) {
    StoreFixture store;
    const auto dialog = store.repo->create_dialog("d");
    const auto summary = store.repo->insert_dialog_summary(dialog.id, "m", "M", "v", "текст", 3, 10.0, 20.0);
    const auto edited = store.repo->update_dialog_summary_text(summary.id, " правка ", 1);
    EXPECT_EQ(edited.summary_text, "правка");
    EXPECT_EQ(edited.revision, 2);
    EXPECT_EQ(edited.completed_at, 20.0);
    EXPECT_EQ(edited.created_at, 10.0);
    EXPECT_EQ(edited.model_name, "m");
    // The edit time comes from the clock, so it is far above the completion time of 20.0, which
    // stays as it was. The dialog takes over the same edit time.
    EXPECT_GT(*edited.updated_at, 20.0);
    EXPECT_EQ(store.repo->list_dialogs().front().updated_at, *edited.updated_at);
    // The row is at revision 2 by now, so an edit that still expects 1 must fail and name both
    // numbers.
    try {
        store.repo->update_dialog_summary_text(summary.id, "x", 1);
        ADD_FAILURE();
    } catch (const RevisionConflictError& error) {
        EXPECT_EQ(std::string(error.what()), "Dialog summary " + std::to_string(summary.id) +
                                                 " revision conflict: expected 1, actual 2.");
    }
    try {
        store.repo->update_dialog_summary_text(summary.id, std::string(1000001, 'x'));
        ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Summary text is too long: maximum is 1000000 characters.");
    }
    // The limit is inclusive: 1000000 characters pass where 1000001 failed. Revision 3 also shows
    // that the conflict and the overlong text used up no revision.
    EXPECT_EQ(store.repo->update_dialog_summary_text(summary.id, std::string(1000000, 'x')).revision, 3);
    try {
        store.repo->update_dialog_summary_text(99, "x");
        ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Dialog summary does not exist: 99");
    }
}

}  // namespace
}  // namespace tindrel::store::testing
