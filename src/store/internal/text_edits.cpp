// The guarded text edit shared by utterances and summary versions: revision check, strictly
// growing edit time, conditional update and the owning dialog's time.

#include "store/internal/text_edits.h"

#include <stdexcept>

#include "store/errors.h"
#include "store/internal/text_rules.h"

namespace tindrel::store::internal {

// The placeholders of update_text are filled by position in edit_text_locked: text, edit time, id,
// revision. A change of their order here must be matched there.
const TextEdit UTTERANCE_TEXT_EDIT = {
    "Utterance",
    "SELECT dialog_id, revision, updated_at FROM utterances WHERE id = ?",
    "UPDATE utterances SET text = ?, revision = revision + 1, updated_at = ? WHERE id = ? AND revision = ?",
    "SELECT revision FROM utterances WHERE id = ?",
};

const TextEdit DIALOG_SUMMARY_TEXT_EDIT = {
    "Dialog summary",
    "SELECT dialog_id, revision, updated_at FROM dialog_summary WHERE id = ?",
    "UPDATE dialog_summary SET summary_text = ?, revision = revision + 1, updated_at = ? "
    "WHERE id = ? AND revision = ?",
    "SELECT revision FROM dialog_summary WHERE id = ?",
};

// The revision is tested twice: once against the row just read, for an exact conflict report, and
// again in the WHERE clause of the update, so a text is stored only over the revision it was
// compared with.
void edit_text_locked(Connection& db, const TextEdit& edit, std::int64_t record_id, const std::string& text,
                      std::optional<std::int64_t> expected_revision) {
    auto current = db.query(edit.select_current, record_id);
    if (!current.step()) {
        throw std::invalid_argument(std::string(edit.resource) +
                                    " does not exist: " + std::to_string(record_id));
    }
    const auto dialog_id = current.get_optional_int64("dialog_id");
    const std::int64_t stored_revision = current.get_int64("revision");
    const double stored_updated_at = current.get_double("updated_at");
    // Without an expected revision the stored one stands in, so the comparison passes and the
    // update is still tied to the revision read above.
    const std::int64_t compared = expected_revision.value_or(stored_revision);
    if (compared != stored_revision) {
        throw RevisionConflictError(edit.resource, record_id, compared, stored_revision);
    }
    const double edited_at = next_updated_at(stored_updated_at);
    db.run(edit.update_text, text, edited_at, record_id, compared);
    // No changed row means that the id and revision no longer match together. The second read
    // tells the cases apart: a moved revision is reported with its value, a vanished row with an
    // empty one.
    if (db.changes() != 1) {
        auto again = db.query(edit.select_revision, record_id);
        std::optional<std::int64_t> actual;
        if (again.step()) actual = again.get_int64(0);
        throw RevisionConflictError(edit.resource, record_id, compared, actual);
    }
    // The dialog's time is raised to the edit time, never lowered; an utterance from before
    // dialogs existed has none.
    if (dialog_id) {
        // The same edited_at goes to the dialog, so both rows carry an identical time when it is
        // raised.
        db.run("UPDATE dialog SET updated_at = ? WHERE id = ? AND updated_at < ?", edited_at, *dialog_id,
               edited_at);
    }
}

}  // namespace tindrel::store::internal
