// Storing recognised results, the utterance list and guarded utterance text edits.

#include "speakers/voiceprint.h"
#include "store/constants.h"
#include "store/internal.h"
#include "store/json_text.h"

namespace tindrel::store {

core::Utterance TranscriptRepository::_read_utterance_locked(std::int64_t utterance_id) {
    auto row = db().query(std::string(detail::UTTERANCE_SELECT) + "WHERE u.id = ?", utterance_id);
    if (!row.step())
        throw std::runtime_error("Inserted utterance was not found: " + std::to_string(utterance_id));
    return detail::utterance_from_row(row);
}

void TranscriptRepository::_insert_utterance_voiceprint_locked(std::int64_t utterance_id,
                                                               const core::Voiceprint& vector,
                                                               const char* tag, const char* version,
                                                               const std::string& quality_json) {
    db().run(
        "INSERT OR IGNORE INTO utterance_voiceprint "
        "(utterance_id, embedding_model, embedding_version, vector_json, quality_json, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        utterance_id, tag, version, vector_to_json(vector), quality_json, detail::now());
}

core::Utterance TranscriptRepository::_insert_result_locked(const core::TranscriptionResult& result,
                                                            std::int64_t dialog_id,
                                                            std::optional<std::int64_t> speaker_id) {
    const double now = detail::now();
    db().run(
        "INSERT INTO utterances (source, dialog_id, device_name, speaker_id, started_at, ended_at, "
        "recognized_at, "
        "language, language_probability, text, duration_ms, allow_context_speaker_assignment, revision, "
        "updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?)",
        core::to_text(result.source), dialog_id, result.device_name, speaker_id, result.started_at,
        result.ended_at, result.recognized_at, result.language, result.language_probability, result.text,
        result.duration_ms(), result.allow_context_speaker_assignment, now);
    const std::int64_t utterance_id = db().last_insert_rowid();
    db().run("UPDATE dialog SET updated_at = ? WHERE id = ?", now, dialog_id);

    const bool has_handmade = detail::has_values(result.speaker_voiceprint);
    const bool has_neural = detail::has_values(result.clustering_voiceprint);
    if (result.source == core::Source::remote && (has_handmade || has_neural)) {
        const std::string quality = result_quality_json(result);
        if (has_handmade) {
            _insert_utterance_voiceprint_locked(utterance_id, *result.speaker_voiceprint,
                                                speakers::EMBEDDING_MODEL, speakers::EMBEDDING_VERSION,
                                                quality);
        }
        if (has_neural) {
            _insert_utterance_voiceprint_locked(utterance_id, *result.clustering_voiceprint,
                                                speakers::WESPEAKER_EMBEDDING_MODEL,
                                                speakers::WESPEAKER_EMBEDDING_VERSION, quality);
        }
    }
    if (speaker_id && voiceprint_is_confirmed(result)) {
        if (has_handmade) {
            _insert_voiceprint_locked(*speaker_id, *result.speaker_voiceprint, utterance_id,
                                      speakers::EMBEDDING_MODEL, speakers::EMBEDDING_VERSION);
        }
        if (has_neural) {
            _insert_voiceprint_locked(*speaker_id, *result.clustering_voiceprint, utterance_id,
                                      speakers::WESPEAKER_EMBEDDING_MODEL,
                                      speakers::WESPEAKER_EMBEDDING_VERSION);
        }
    }
    return _read_utterance_locked(utterance_id);
}

core::Utterance TranscriptRepository::insert(const core::TranscriptionResult& result,
                                             std::int64_t dialog_id) {
    auto lock = take_lock();
    Transaction transaction(db());
    _require_dialog_locked(dialog_id);
    const auto speaker_id = _assign_speaker_locked(result, dialog_id);
    core::Utterance utterance = _insert_result_locked(result, dialog_id, speaker_id);
    transaction.commit();
    return utterance;
}

std::vector<core::Utterance> TranscriptRepository::list_utterances(std::int64_t dialog_id) {
    auto lock = take_lock();
    auto rows = db().query(
        std::string(detail::UTTERANCE_SELECT) + "WHERE u.dialog_id = ? ORDER BY u.started_at, u.id",
        dialog_id);
    std::vector<core::Utterance> utterances;
    while (rows.step()) utterances.push_back(detail::utterance_from_row(rows));
    return utterances;
}

core::Utterance TranscriptRepository::update_utterance_text(std::int64_t utterance_id, std::string_view text,
                                                            std::optional<std::int64_t> expected_revision) {
    const std::string normalized =
        detail::normalize_editable_text(text, "Utterance text", MAX_UTTERANCE_TEXT_LENGTH);
    detail::check_expected_revision(expected_revision);
    auto lock = take_lock();
    Transaction transaction(db());
    detail::edit_text_locked(db(), detail::UTTERANCE_TEXT_EDIT, utterance_id, normalized, expected_revision);
    core::Utterance utterance = _read_utterance_locked(utterance_id);
    transaction.commit();
    return utterance;
}

}  // namespace tindrel::store
