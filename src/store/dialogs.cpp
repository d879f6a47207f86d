// Dialog operations: create, rename, delete and the dialog list.

#include "store/internal.h"

namespace tindrel::store {

namespace {

constexpr const char* DIALOG_SELECT =
    "SELECT d.id, d.title, d.created_at, d.updated_at, "
    "(SELECT COUNT(*) FROM utterances u WHERE u.dialog_id = d.id) AS utterance_count, "
    "(SELECT MAX(u.started_at) FROM utterances u WHERE u.dialog_id = d.id) AS last_utterance_at "
    "FROM dialog d ";

core::DialogSummary dialog_from_row(const Statement& row) {
    core::DialogSummary dialog;
    dialog.id = row.get_int64("id");
    dialog.title = row.get_text("title");
    dialog.created_at = row.get_double("created_at");
    dialog.updated_at = row.get_double("updated_at");
    dialog.utterance_count = row.get_int64("utterance_count");
    dialog.last_utterance_at = row.get_optional_double("last_utterance_at");
    return dialog;
}

}  // namespace

core::DialogSummary TranscriptRepository::_read_dialog_locked(std::int64_t dialog_id) {
    auto row = db().query(std::string(DIALOG_SELECT) + "WHERE d.id = ?", dialog_id);
    if (!row.step()) throw std::runtime_error("Dialog was not found: " + std::to_string(dialog_id));
    return dialog_from_row(row);
}

core::DialogSummary TranscriptRepository::create_dialog(std::string_view title) {
    const std::string stripped = detail::normalize_title(title);
    auto lock = take_lock();
    Transaction transaction(db());
    const double now = detail::now();
    db().run("INSERT INTO dialog (title, created_at, updated_at) VALUES (?, ?, ?)", stripped, now, now);
    core::DialogSummary dialog = _read_dialog_locked(db().last_insert_rowid());
    transaction.commit();
    return dialog;
}

core::DialogSummary TranscriptRepository::rename_dialog(std::int64_t dialog_id, std::string_view title) {
    const std::string stripped = detail::normalize_title(title);
    auto lock = take_lock();
    Transaction transaction(db());
    _require_dialog_locked(dialog_id);
    db().run("UPDATE dialog SET title = ?, updated_at = ? WHERE id = ?", stripped, detail::now(), dialog_id);
    core::DialogSummary dialog = _read_dialog_locked(dialog_id);
    transaction.commit();
    return dialog;
}

void TranscriptRepository::delete_dialog(std::int64_t dialog_id) {
    auto lock = take_lock();
    Transaction transaction(db());
    _require_dialog_locked(dialog_id);
    auto any = db().query("SELECT 1 FROM utterances WHERE dialog_id = ? LIMIT 1", dialog_id);
    if (any.step()) {
        db().run(
            "DELETE FROM speaker_voiceprint WHERE source_utterance_id IN "
            "(SELECT id FROM utterances WHERE dialog_id = ?)",
            dialog_id);
        db().run(
            "DELETE FROM utterance_voiceprint WHERE utterance_id IN "
            "(SELECT id FROM utterances WHERE dialog_id = ?)",
            dialog_id);
        db().run("DELETE FROM utterances WHERE dialog_id = ?", dialog_id);
    }
    db().run("DELETE FROM dialog_summary WHERE dialog_id = ?", dialog_id);
    db().run("DELETE FROM dialog WHERE id = ?", dialog_id);
    _cleanup_orphan_default_speakers_locked();
    transaction.commit();
}

std::vector<core::DialogSummary> TranscriptRepository::list_dialogs() {
    auto lock = take_lock();
    auto rows =
        db().query(std::string(DIALOG_SELECT) +
                   "ORDER BY COALESCE(last_utterance_at, d.updated_at) DESC, d.created_at DESC, d.id DESC");
    std::vector<core::DialogSummary> dialogs;
    while (rows.step()) dialogs.push_back(dialog_from_row(rows));
    return dialogs;
}

}  // namespace tindrel::store
