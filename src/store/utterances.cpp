// Storing recognised results one at a time, the utterance list and guarded utterance text edits.

#include "store/internal/constants.h"
#include "store/internal/records_from_rows.h"
#include "store/internal/result_input.h"
#include "store/internal/speaker_profiles.h"
#include "store/internal/store_state.h"
#include "store/internal/text_edits.h"
#include "store/internal/text_rules.h"
#include "store/internal/utterance_writer.h"

namespace tindrel::store {

core::Utterance TranscriptRepository::insert(const core::TranscriptionResult& result,
                                             std::int64_t dialog_id) {
    // Checked before the lock is taken. Everything below works on this copy, not on the caller's
    // result.
    const core::TranscriptionResult checked = internal::checked_result(result);
    return state_->write([&](internal::Connection& db) {
        internal::require_dialog_locked(db, dialog_id);
        // The speaker is settled first because the utterance row is written with its id. Both
        // happen in one transaction, so what the assignment writes is not kept without its
        // utterance.
        const auto speaker_id = internal::SpeakerProfiles(db).assign_speaker_locked(checked, dialog_id);
        const std::int64_t utterance_id =
            internal::UtteranceWriter(db).insert_result_locked(checked, dialog_id, speaker_id);
        // Read from the database and not built from the input, so the caller gets the record as
        // stored.
        return internal::read_utterance_locked(db, utterance_id, state_->unknown_sources);
    });
}

std::vector<core::Utterance> TranscriptRepository::list_utterances(std::int64_t dialog_id) {
    // Held until the last row is read, since the rows come from the shared connection and the
    // conversion uses the shared unknown_sources.
    auto lock = state_->take_lock();
    // Ordered by start time, not by insertion: utterance 9 starting at 3.5 comes before utterance
    // 8 starting at 12.0. The id settles equal starts, which keeps the order stable between calls.
    auto rows = state_->db().query(
        std::string(internal::UTTERANCE_SELECT) + "WHERE u.dialog_id = ? ORDER BY u.started_at, u.id",
        dialog_id);
    std::vector<core::Utterance> utterances;
    while (rows.step()) utterances.push_back(internal::utterance_from_row(rows, state_->unknown_sources));
    return utterances;
}

core::Utterance TranscriptRepository::update_utterance_text(std::int64_t utterance_id, std::string_view text,
                                                            std::optional<std::int64_t> expected_revision) {
    // Normalising needs no database, so a refused text or revision fails before the write begins.
    const std::string normalized =
        internal::normalize_editable_text(text, "Utterance text", internal::MAX_UTTERANCE_TEXT_LENGTH);
    internal::check_expected_revision(expected_revision);
    return state_->write([&](internal::Connection& db) {
        internal::edit_text_locked(db, internal::UTTERANCE_TEXT_EDIT, utterance_id, normalized,
                                   expected_revision);
        // Still inside the edit's transaction, so the returned text and revision belong together.
        return internal::read_utterance_locked(db, utterance_id, state_->unknown_sources);
    });
}

}  // namespace tindrel::store
