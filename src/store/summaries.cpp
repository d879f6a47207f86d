// Summary versions of dialogs and their guarded text edits.

#include "store/internal/constants.h"
#include "store/internal/records_from_rows.h"
#include "store/internal/store_state.h"
#include "store/internal/text_edits.h"
#include "store/internal/text_rules.h"

namespace tindrel::store {

core::DialogSummaryResult TranscriptRepository::insert_dialog_summary(
    std::int64_t dialog_id, std::string_view model_name, std::string_view model_label,
    std::string_view prompt_version, std::string_view summary_text, std::int64_t source_utterance_count,
    std::optional<double> created_at, std::optional<double> completed_at) {
    const std::string text = internal::required_text(summary_text, "Summary text cannot be empty.");
    // One reading of the clock serves both defaults, so a summary stored without times has equal
    // created and completed times. With only created_at given as 100.0, that stays 100.0 and the
    // completion time is now.
    const double now = internal::now();
    const double created = created_at.value_or(now);
    const double completed = completed_at.value_or(now);
    return state_->write([&](internal::Connection& db) {
        internal::require_dialog_locked(db, dialog_id);
        // A new summary starts at revision 1, with its completion time also as updated_at.
        db.run(
            "INSERT INTO dialog_summary (dialog_id, model_name, model_label, prompt_version, summary_text, "
            "source_utterance_count, created_at, completed_at, revision, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, ?)",
            dialog_id, internal::stored_text(model_name), internal::stored_text(model_label),
            internal::stored_text(prompt_version), text, source_utterance_count, created, completed,
            completed);
        // Must be read before anything else is inserted on this connection, since SQLite keeps
        // only the latest id.
        const std::int64_t summary_id = db.last_insert_rowid();
        // The dialog gets the same time as the summary's updated_at, and in the same transaction,
        // so neither is stored without the other.
        db.run("UPDATE dialog SET updated_at = ? WHERE id = ?", completed, dialog_id);
        return internal::read_dialog_summary_locked(db, summary_id);
    });
}

std::vector<core::DialogSummaryResult> TranscriptRepository::list_dialog_summaries(std::int64_t dialog_id) {
    auto lock = state_->take_lock();
    // Newest first, with the higher id winning a tie: versions 4 and 6 both created at 50.0 come
    // out as 6, then 4. The shared select must end in white space, because WHERE is joined
    // straight onto it.
    auto rows = state_->db().query(std::string(internal::DIALOG_SUMMARY_SELECT) +
                                       "WHERE dialog_id = ? ORDER BY created_at DESC, id DESC",
                                   dialog_id);
    std::vector<core::DialogSummaryResult> summaries;
    while (rows.step()) summaries.push_back(internal::dialog_summary_from_row(rows));
    return summaries;
}

std::optional<core::DialogSummaryResult> TranscriptRepository::get_latest_dialog_summary(
    std::int64_t dialog_id) {
    auto lock = state_->take_lock();
    // Uses the same order as list_dialog_summaries, so the result is the first entry of that list;
    // the two orders must change together.
    auto row = state_->db().query(std::string(internal::DIALOG_SUMMARY_SELECT) +
                                      "WHERE dialog_id = ? ORDER BY created_at DESC, id DESC LIMIT 1",
                                  dialog_id);
    // A dialog without summaries and a dialog id that does not exist look the same here: neither
    // is an error.
    if (!row.step()) return std::nullopt;
    return internal::dialog_summary_from_row(row);
}

core::DialogSummaryResult TranscriptRepository::update_dialog_summary_text(
    std::int64_t summary_id, std::string_view summary_text, std::optional<std::int64_t> expected_revision) {
    // The text and the expected revision are both checked before the write begins, so refused
    // input opens no transaction.
    const std::string normalized = internal::normalize_editable_text(
        summary_text, "Summary text", internal::MAX_DIALOG_SUMMARY_TEXT_LENGTH);
    internal::check_expected_revision(expected_revision);
    return state_->write([&](internal::Connection& db) {
        internal::edit_text_locked(db, internal::DIALOG_SUMMARY_TEXT_EDIT, summary_id, normalized,
                                   expected_revision);
        // Read back inside the same transaction, so the caller gets the revision this edit left
        // and not one from a later edit.
        return internal::read_dialog_summary_locked(db, summary_id);
    });
}

}  // namespace tindrel::store
