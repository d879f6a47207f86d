// Rows of the database as the shared records the store hands out.

#include "store/internal.h"

namespace tindrel::store::detail {

// The first join finds the speaker stored on the utterance, the second the speaker that one names
// as canonical. Both are LEFT joins, so an utterance without a speaker still gives a row, with
// nulls in the speaker columns. The text ends in a space and has no WHERE, because callers append
// their own condition and order.
const char* const UTTERANCE_SELECT =
    "SELECT u.id, u.source, u.dialog_id, u.device_name, u.started_at, u.ended_at, u.recognized_at, "
    "u.language, u.language_probability, u.text, u.duration_ms, u.revision, u.updated_at, "
    "s.id AS stored_speaker_id, s.canonical_speaker_id AS stored_canonical_id, "
    "s.display_name AS stored_speaker_name, c.display_name AS canonical_speaker_name "
    "FROM utterances u "
    "LEFT JOIN speaker s ON s.id = u.speaker_id "
    "LEFT JOIN speaker c ON c.id = s.canonical_speaker_id ";

// Reads the row the statement stands on and does not step it. Columns are found by name, so the
// aliases in the select and the names here must change together.
core::Utterance utterance_from_row(const Statement& row) {
    core::Utterance utterance;
    utterance.id = row.get_int64("id");
    utterance.source = core::source_from_text(row.get_text("source"));
    utterance.dialog_id = row.get_optional_int64("dialog_id");
    utterance.device_name = row.get_optional_text("device_name");
    utterance.started_at = row.get_double("started_at");
    utterance.ended_at = row.get_double("ended_at");
    utterance.recognized_at = row.get_double("recognized_at");
    utterance.language = row.get_optional_text("language");
    utterance.language_probability = row.get_optional_double("language_probability");
    utterance.text = row.get_text("text");
    utterance.duration_ms = row.get_int64("duration_ms");
    utterance.revision = row.get_int64("revision");
    utterance.updated_at = row.get_optional_double("updated_at");
    const auto canonical_id = row.get_optional_int64("stored_canonical_id");
    // The canonical speaker wins over the stored one: stored 7 with canonical 3 gives 3, stored 7
    // alone gives 7, and neither gives no speaker.
    utterance.speaker_id = canonical_id ? canonical_id : row.get_optional_int64("stored_speaker_id");
    const auto canonical_name = row.get_optional_text("canonical_speaker_name");
    // Chosen separately from the id, so when the canonical speaker has no name to give, its id
    // appears with the stored speaker's name.
    utterance.speaker_display_name =
        canonical_name ? canonical_name : row.get_optional_text("stored_speaker_name");
    return utterance;
}

core::DialogSummaryResult dialog_summary_from_row(const Statement& row) {
    core::DialogSummaryResult summary;
    summary.id = row.get_int64("id");
    summary.dialog_id = row.get_int64("dialog_id");
    summary.model_name = row.get_text("model_name");
    summary.model_label = row.get_text("model_label");
    summary.prompt_version = row.get_text("prompt_version");
    summary.summary_text = row.get_text("summary_text");
    summary.source_utterance_count = row.get_int64("source_utterance_count");
    summary.created_at = row.get_double("created_at");
    summary.completed_at = row.get_double("completed_at");
    summary.revision = row.get_int64("revision");
    summary.updated_at = row.get_optional_double("updated_at");
    return summary;
}

}  // namespace tindrel::store::detail
