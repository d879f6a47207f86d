// Summary versions of dialogs and their guarded text edits.

#include "store/constants.h"
#include "core/text.h"
#include "store/internal.h"

namespace tindrel::store {

namespace {

constexpr const char* SUMMARY_SELECT =
    "SELECT id, dialog_id, model_name, model_label, prompt_version, summary_text, source_utterance_count, "
    "created_at, completed_at, revision, updated_at FROM dialog_summary ";

}  // namespace

core::DialogSummaryResult TranscriptRepository::_read_dialog_summary_locked(std::int64_t summary_id) {
    auto row = db().query(std::string(SUMMARY_SELECT) + "WHERE id = ?", summary_id);
    if (!row.step()) {
        throw std::runtime_error("Inserted dialog summary was not found: " + std::to_string(summary_id));
    }
    return detail::dialog_summary_from_row(row);
}

core::DialogSummaryResult TranscriptRepository::insert_dialog_summary(
    std::int64_t dialog_id, std::string_view model_name, std::string_view model_label,
    std::string_view prompt_version, std::string_view summary_text, std::int64_t source_utterance_count,
    std::optional<double> created_at, std::optional<double> completed_at) {
    const std::string_view stripped = core::strip_blanks(summary_text);
    if (stripped.empty()) throw std::invalid_argument("Summary text cannot be empty.");
    const double now = detail::now();
    const double created = created_at.value_or(now);
    const double completed = completed_at.value_or(now);
    auto lock = take_lock();
    Transaction transaction(db());
    _require_dialog_locked(dialog_id);
    db().run(
        "INSERT INTO dialog_summary (dialog_id, model_name, model_label, prompt_version, summary_text, "
        "source_utterance_count, created_at, completed_at, revision, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, ?)",
        dialog_id, model_name, model_label, prompt_version, stripped, source_utterance_count, created,
        completed, completed);
    const std::int64_t summary_id = db().last_insert_rowid();
    db().run("UPDATE dialog SET updated_at = ? WHERE id = ?", completed, dialog_id);
    core::DialogSummaryResult summary = _read_dialog_summary_locked(summary_id);
    transaction.commit();
    return summary;
}

std::vector<core::DialogSummaryResult> TranscriptRepository::list_dialog_summaries(std::int64_t dialog_id) {
    auto lock = take_lock();
    auto rows = db().query(
        std::string(SUMMARY_SELECT) + "WHERE dialog_id = ? ORDER BY created_at DESC, id DESC", dialog_id);
    std::vector<core::DialogSummaryResult> summaries;
    while (rows.step()) summaries.push_back(detail::dialog_summary_from_row(rows));
    return summaries;
}

std::optional<core::DialogSummaryResult> TranscriptRepository::get_latest_dialog_summary(
    std::int64_t dialog_id) {
    auto lock = take_lock();
    auto row = db().query(
        std::string(SUMMARY_SELECT) + "WHERE dialog_id = ? ORDER BY created_at DESC, id DESC LIMIT 1",
        dialog_id);
    if (!row.step()) return std::nullopt;
    return detail::dialog_summary_from_row(row);
}

core::DialogSummaryResult TranscriptRepository::update_dialog_summary_text(
    std::int64_t summary_id, std::string_view summary_text, std::optional<std::int64_t> expected_revision) {
    const std::string normalized =
        detail::normalize_editable_text(summary_text, "Summary text", MAX_DIALOG_SUMMARY_TEXT_LENGTH);
    detail::check_expected_revision(expected_revision);
    auto lock = take_lock();
    Transaction transaction(db());
    detail::edit_text_locked(db(), detail::DIALOG_SUMMARY_TEXT_EDIT, summary_id, normalized,
                             expected_revision);
    core::DialogSummaryResult summary = _read_dialog_summary_locked(summary_id);
    transaction.commit();
    return summary;
}

}  // namespace tindrel::store
