#pragma once

// The guarded text edit shared by utterances and summary versions.

#include <cstdint>
#include <optional>
#include <string>

#include "store/internal/sqlite.h"

namespace tindrel::store::internal {

// One kind of guarded text edit: its resource name and its fixed statements.
struct TextEdit {
    const char* resource;         // "Utterance" or "Dialog summary"
    const char* select_current;   // dialog_id, revision, updated_at of the row with id ?
    const char* update_text;      // sets text ?, updated_at ? where id ? and revision ?
    const char* select_revision;  // revision of the row with id ?
};
extern const TextEdit UTTERANCE_TEXT_EDIT;
extern const TextEdit DIALOG_SUMMARY_TEXT_EDIT;

// Inside the caller's write: checks the row exists ("{resource} does not exist: {id}") and that
// its revision is the expected one (when given), then stores the text with the next revision and
// edit time and raises the owning dialog's time to it. Throws RevisionConflictError on a conflict.
void edit_text_locked(Connection& db, const TextEdit& edit, std::int64_t record_id, const std::string& text,
                      std::optional<std::int64_t> expected_revision);

}  // namespace tindrel::store::internal
