/*
 * Writes one recognised result as an utterance row and spreads its voiceprints over two places:
 * the utterance's own voiceprint rows, and the vectors of its speaker. The utterance goes in first
 * because the other rows refer to its id. Nothing here opens a transaction, so the caller's write
 * is what makes these steps succeed or fail together.
 */
#include "store/internal/utterance_writer.h"

#include "store/internal/json_text.h"
#include "store/internal/result_input.h"
#include "store/internal/text_rules.h"

namespace tindrel::store::internal {

void UtteranceWriter::insert_utterance_voiceprint_locked(std::int64_t utterance_id,
                                                         const core::Voiceprint& vector, VoiceprintKind kind,
                                                         const std::string& quality_json) {
    // OR IGNORE skips a row that would break a uniqueness constraint instead of failing the whole
    // write.
    db_.run(
        "INSERT OR IGNORE INTO utterance_voiceprint "
        "(utterance_id, embedding_model, embedding_version, vector_json, quality_json, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        utterance_id, kind.tag, kind.version, vector_to_json(vector), quality_json, now());
}

std::int64_t UtteranceWriter::insert_result_locked(const core::TranscriptionResult& result,
                                                   std::int64_t dialog_id,
                                                   std::optional<std::int64_t> speaker_id) {
    const double stored_at = now();
    // Revision starts at 1, the lowest value that check_expected_revision accepts. The `?` list
    // must stay in step with the columns, as the arguments are bound purely by position.
    db_.run(
        "INSERT INTO utterances (source, dialog_id, device_name, speaker_id, started_at, ended_at, "
        "recognized_at, language, language_probability, text, duration_ms, allow_context_speaker_assignment, "
        "revision, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?)",
        core::to_text(result.source), dialog_id, result.device_name, speaker_id, result.started_at,
        result.ended_at, result.recognized_at, result.language, result.language_probability, result.text,
        result.duration_ms(), result.allow_context_speaker_assignment, stored_at);
    // This must be read before the voiceprint inserts below, since a later insert on the
    // connection can replace the last rowid.
    const std::int64_t utterance_id = db_.last_insert_rowid();
    db_.run("UPDATE dialog SET updated_at = ? WHERE id = ?", stored_at, dialog_id);

    const bool has_handmade = has_values(result.speaker_voiceprint);
    const bool has_neural = has_values(result.clustering_voiceprint);
    // Only remote results keep utterance voiceprints. Both kinds share one quality text, which is
    // built only when there is a vector to store.
    if (result.source == core::Source::remote && (has_handmade || has_neural)) {
        const std::string quality = result_quality_json(result);
        if (has_handmade) {
            insert_utterance_voiceprint_locked(utterance_id, *result.speaker_voiceprint, HANDMADE_KIND,
                                               quality);
        }
        if (has_neural) {
            insert_utterance_voiceprint_locked(utterance_id, *result.clustering_voiceprint, NEURAL_KIND,
                                               quality);
        }
    }
    // Learning needs both a speaker and a confirmed voiceprint. Without them the utterance and its
    // own voiceprints are still stored, but the speaker's vectors stay as they were.
    if (speaker_id && voiceprint_is_confirmed(result)) {
        // The utterance was inserted just now, so no voiceprint can name it as its source yet.
        if (has_handmade) {
            speakers_.insert_voiceprint_of_new_utterance_locked(*speaker_id, *result.speaker_voiceprint,
                                                                utterance_id, HANDMADE_KIND);
        }
        if (has_neural) {
            speakers_.insert_voiceprint_of_new_utterance_locked(*speaker_id, *result.clustering_voiceprint,
                                                                utterance_id, NEURAL_KIND);
        }
    }
    return utterance_id;
}

}  // namespace tindrel::store::internal
