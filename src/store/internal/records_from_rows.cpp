/*
 * Turns database rows into the records the store hands out. Each SELECT text fixes the column
 * names that its row builder looks up, so the two must change together. The read functions append
 * a WHERE clause to such a text, step once and pass the row to the builder, and they throw when no
 * row comes back. Utterance rows also carry a log object through the calls, so that a row with an
 * unknown source is reported once however often it is read.
 */
#include "store/internal/records_from_rows.h"

#include <stdexcept>
#include <string>

#include "core/logging.h"
#include "core/records.h"

namespace tindrel::store::internal {

namespace {

// Longest part of a damaged value that goes into the log.
constexpr std::size_t LOGGED_SOURCE_BYTES = 40;

// Only an exact "self" gives the self source. Every other text, such as "Self" or an empty one,
// reads as remote and is noted; a stored "remote" is not.
core::Source source_of_row(const Statement& row, std::int64_t utterance_id,
                           UnknownSourceLog& unknown_sources) {
    const std::string stored = row.get_text("source");
    if (stored == core::to_text(core::Source::self)) return core::Source::self;
    if (stored != core::to_text(core::Source::remote)) unknown_sources.note(utterance_id, stored);
    return core::Source::remote;
}

}  // namespace

void UnknownSourceLog::note(std::int64_t utterance_id, std::string_view stored_source) {
    // insert reports false in its second member when the id is already in the set, so repeated
    // reads of the same row stay silent.
    if (!logged_.insert(utterance_id).second) return;
    // The value comes from the file: quoted and escaped, and only its beginning.
    const nlohmann::json shown = std::string(stored_source.substr(0, LOGGED_SOURCE_BYTES));
    // Cutting at 40 bytes can split a multi-byte character. The replace handler turns the broken
    // piece into U+FFFD, where the default handler would throw and make the row unreadable.
    core::get_logger()->warn("Utterance {} has the unknown source {}; it is shown as a remote line",
                             utterance_id,
                             shown.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
}

// The left joins keep utterances that have no speaker. Both joined tables are the same one, so the
// aliases are needed to tell the stored speaker's columns from the canonical one's. The trailing
// space lets callers append their clause directly.
const char* const UTTERANCE_SELECT =
    "SELECT u.id, u.source, u.dialog_id, u.device_name, u.started_at, u.ended_at, u.recognized_at, "
    "u.language, u.language_probability, u.text, u.duration_ms, u.revision, u.updated_at, "
    "s.id AS stored_speaker_id, s.canonical_speaker_id AS stored_canonical_id, "
    "s.display_name AS stored_speaker_name, c.display_name AS canonical_speaker_name "
    "FROM utterances u "
    "LEFT JOIN speaker s ON s.id = u.speaker_id "
    "LEFT JOIN speaker c ON c.id = s.canonical_speaker_id ";

// The subqueries count per dialog, so a dialog without utterances is still returned, with a count
// of 0 and a null last_utterance_at.
const char* const DIALOG_SELECT =
    "SELECT d.id, d.title, d.created_at, d.updated_at, "
    "(SELECT COUNT(*) FROM utterances u WHERE u.dialog_id = d.id) AS utterance_count, "
    "(SELECT MAX(u.started_at) FROM utterances u WHERE u.dialog_id = d.id) AS last_utterance_at "
    "FROM dialog d ";

// This text has no table alias, so clauses appended to it use bare column names, unlike the u. and
// d. of the two above.
const char* const DIALOG_SUMMARY_SELECT =
    "SELECT id, dialog_id, model_name, model_label, prompt_version, summary_text, source_utterance_count, "
    "created_at, completed_at, revision, updated_at FROM dialog_summary ";

// The id is read before the source because the log of unknown sources needs it.
core::Utterance utterance_from_row(const Statement& row, UnknownSourceLog& unknown_sources) {
    core::Utterance utterance;
    utterance.id = row.get_int64("id");
    utterance.source = source_of_row(row, utterance.id, unknown_sources);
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
    // For example, when the utterance's speaker 5 links to canonical speaker 2, the record gets id
    // 2; without a link it gets 5. An utterance with no speaker has both columns null and the id
    // stays absent.
    const auto canonical_id = row.get_optional_int64("stored_canonical_id");
    utterance.speaker_id = canonical_id ? canonical_id : row.get_optional_int64("stored_speaker_id");
    // The name falls back separately from the id: it is the canonical speaker's when that join
    // found a name, otherwise the stored speaker's.
    const auto canonical_name = row.get_optional_text("canonical_speaker_name");
    utterance.speaker_display_name =
        canonical_name ? canonical_name : row.get_optional_text("stored_speaker_name");
    return utterance;
}

// Needs a row of DIALOG_SELECT, since the count and the last time are computed there and are not
// columns of the dialog table.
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

// Selects a constant because only the row's existence matters. It throws invalid_argument, as the
// id is the caller's input, while the read functions below throw runtime_error for a row that
// should be there.
void require_dialog_locked(Connection& db, std::int64_t dialog_id) {
    auto row = db.query("SELECT 1 FROM dialog WHERE id = ?", dialog_id);
    if (!row.step()) throw std::invalid_argument("Dialog does not exist: " + std::to_string(dialog_id));
}

// Reading the dialog back through the full SELECT also fills in the computed count and last time.
core::DialogSummary read_dialog_locked(Connection& db, std::int64_t dialog_id) {
    auto row = db.query(std::string(DIALOG_SELECT) + "WHERE d.id = ?", dialog_id);
    if (!row.step()) throw std::runtime_error("Dialog was not found: " + std::to_string(dialog_id));
    return dialog_from_row(row);
}

// Takes the log because the row passes through the same builder as any other utterance, which also
// resolves the speaker's canonical id and name.
core::Utterance read_utterance_locked(Connection& db, std::int64_t utterance_id,
                                      UnknownSourceLog& unknown_sources) {
    auto row = db.query(std::string(UTTERANCE_SELECT) + "WHERE u.id = ?", utterance_id);
    if (!row.step())
        throw std::runtime_error("Inserted utterance was not found: " + std::to_string(utterance_id));
    return utterance_from_row(row, unknown_sources);
}

// Returns the summary as stored, including its revision and edit time.
core::DialogSummaryResult read_dialog_summary_locked(Connection& db, std::int64_t summary_id) {
    auto row = db.query(std::string(DIALOG_SUMMARY_SELECT) + "WHERE id = ?", summary_id);
    if (!row.step()) {
        throw std::runtime_error("Inserted dialog summary was not found: " + std::to_string(summary_id));
    }
    return dialog_summary_from_row(row);
}

}  // namespace tindrel::store::internal
