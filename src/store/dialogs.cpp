// Dialog operations: create, rename, delete and the dialog list.

#include "store/internal/records_from_rows.h"
#include "store/internal/speaker_directory.h"
#include "store/internal/store_state.h"
#include "store/internal/text_rules.h"

namespace tindrel::store {

namespace {

constexpr const char* EMPTY_TITLE = "Dialog title cannot be empty.";

}  // namespace

core::DialogSummary TranscriptRepository::create_dialog(std::string_view title) {
    // The title is checked before the write begins, so a rejected one never touches the database.
    const std::string stripped = internal::required_text(title, EMPTY_TITLE);
    return state_->write([&](internal::Connection& db) {
        // One reading of the clock serves both columns, so a new dialog starts with equal creation
        // and update times.
        const double created_at = internal::now();
        db.run("INSERT INTO dialog (title, created_at, updated_at) VALUES (?, ?, ?)", stripped, created_at,
               created_at);
        return internal::read_dialog_locked(db, db.last_insert_rowid());
    });
}

core::DialogSummary TranscriptRepository::rename_dialog(std::int64_t dialog_id, std::string_view title) {
    const std::string stripped = internal::required_text(title, EMPTY_TITLE);
    return state_->write([&](internal::Connection& db) {
        // An UPDATE that matches no row is not an error in SQLite, so a missing dialog has to be
        // caught beforehand.
        internal::require_dialog_locked(db, dialog_id);
        db.run("UPDATE dialog SET title = ?, updated_at = ? WHERE id = ?", stripped, internal::now(),
               dialog_id);
        return internal::read_dialog_locked(db, dialog_id);
    });
}

void TranscriptRepository::delete_dialog(std::int64_t dialog_id) {
    state_->write([&](internal::Connection& db) {
        internal::require_dialog_locked(db, dialog_id);
        auto any = db.query("SELECT 1 FROM utterances WHERE dialog_id = ? LIMIT 1", dialog_id);
        if (any.step()) {
            // Voiceprints must go before the utterances: both subqueries find their rows through
            // the utterances table and would select nothing once those are deleted.
            db.run(
                "DELETE FROM speaker_voiceprint WHERE source_utterance_id IN "
                "(SELECT id FROM utterances WHERE dialog_id = ?)",
                dialog_id);
            db.run(
                "DELETE FROM utterance_voiceprint WHERE utterance_id IN "
                "(SELECT id FROM utterances WHERE dialog_id = ?)",
                dialog_id);
            db.run("DELETE FROM utterances WHERE dialog_id = ?", dialog_id);
        }
        db.run("DELETE FROM dialog_summary WHERE dialog_id = ?", dialog_id);
        db.run("DELETE FROM dialog WHERE id = ?", dialog_id);
        // Runs last, when the dialog's utterances and voiceprints no longer count as uses of a
        // speaker.
        internal::SpeakerDirectory(db).cleanup_orphan_default_speakers_locked();
    });
}

std::vector<core::DialogSummary> TranscriptRepository::list_dialogs() {
    auto lock = state_->take_lock();
    // updated_at matters only where last_utterance_at is NULL. A dialog last spoken in at 100 and
    // renamed at 500 therefore still sorts below an empty one updated at 200. Equal times fall
    // back to creation time, then id, which keeps the order stable.
    auto rows = state_->db().query(
        std::string(internal::DIALOG_SELECT) +
        "ORDER BY COALESCE(last_utterance_at, d.updated_at) DESC, d.created_at DESC, d.id DESC");
    std::vector<core::DialogSummary> dialogs;
    while (rows.step()) dialogs.push_back(internal::dialog_from_row(rows));
    return dialogs;
}

std::optional<core::DialogSummary> TranscriptRepository::find_dialog(std::int64_t dialog_id) {
    auto lock = state_->take_lock();
    auto row = state_->db().query(std::string(internal::DIALOG_SELECT) + "WHERE d.id = ?", dialog_id);
    // An unknown id gives an empty result here, whereas renaming or deleting requires the dialog
    // to exist.
    if (!row.step()) return std::nullopt;
    return internal::dialog_from_row(row);
}

}  // namespace tindrel::store
