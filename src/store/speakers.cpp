// Speakers: creation with default names, canonical links, the user's speaker operations, the
// speakers list, the orphan clean-up and adding vectors to a speaker's voiceprints.

#include <algorithm>
#include <unordered_set>

#include "speakers/voiceprint.h"
#include "core/text.h"
#include "store/constants.h"
#include "store/internal.h"
#include "store/json_text.h"

namespace tindrel::store {

std::int64_t TranscriptRepository::_create_speaker_locked() {
    const double now = detail::now();
    db().run(
        "INSERT INTO speaker (display_name, canonical_speaker_id, created_at, updated_at) VALUES ('', NULL, "
        "?, ?)",
        now, now);
    const std::int64_t speaker_id = db().last_insert_rowid();
    db().run("UPDATE speaker SET display_name = ? WHERE id = ?", detail::default_speaker_name(speaker_id),
             speaker_id);
    return speaker_id;
}

std::int64_t TranscriptRepository::create_speaker() {
    auto lock = take_lock();
    Transaction transaction(db());
    const std::int64_t speaker_id = _create_speaker_locked();
    transaction.commit();
    return speaker_id;
}

std::int64_t TranscriptRepository::_resolve_canonical_speaker_id_locked(std::int64_t speaker_id) {
    std::unordered_set<std::int64_t> visited;
    std::int64_t current = speaker_id;
    auto lookup = db().query("SELECT canonical_speaker_id FROM speaker WHERE id = ?");
    while (true) {
        if (!visited.insert(current).second) return current;
        lookup.reset();
        lookup.bind(1, current);
        if (!lookup.step()) return current;
        if (lookup.is_null(0)) return current;
        current = lookup.get_int64(0);
    }
}

std::int64_t TranscriptRepository::resolve_canonical_speaker_id(std::int64_t speaker_id) {
    auto lock = take_lock();
    return _resolve_canonical_speaker_id_locked(speaker_id);
}

std::vector<TranscriptRepository::SpeakerRow> TranscriptRepository::_read_speaker_rows_locked() {
    auto rows = db().query("SELECT id, display_name, canonical_speaker_id FROM speaker ORDER BY id");
    std::vector<SpeakerRow> speakers;
    while (rows.step()) {
        speakers.push_back({rows.get_int64(0), rows.get_text(1),
                            rows.is_null(2) ? std::nullopt : std::optional<std::int64_t>(rows.get_int64(2))});
    }
    return speakers;
}

std::map<std::int64_t, std::int64_t> TranscriptRepository::_canonical_speaker_ids_from_rows(
    const std::vector<SpeakerRow>& rows) {
    std::map<std::int64_t, std::optional<std::int64_t>> links;
    for (const auto& row : rows) links[row.id] = row.canonical_speaker_id;
    std::map<std::int64_t, std::int64_t> canonical;
    for (const auto& [id, ignored] : links) {
        std::vector<std::int64_t> walk;
        std::unordered_set<std::int64_t> seen;
        std::int64_t current = id;
        while (true) {
            walk.push_back(current);
            seen.insert(current);
            const auto link = links.find(current);
            if (link == links.end() || !link->second) break;
            const std::int64_t next = *link->second;
            if (links.find(next) == links.end()) break;
            if (seen.count(next) != 0) {
                // A cycle (only in a damaged database) ends at the id reached a second time.
                current = next;
                break;
            }
            current = next;
        }
        for (const std::int64_t visited : walk) canonical[visited] = current;
    }
    return canonical;
}

void TranscriptRepository::rename_speaker(std::int64_t speaker_id, std::string_view display_name) {
    const std::string_view stripped = core::strip_blanks(display_name);
    if (stripped.empty()) throw std::invalid_argument("Speaker name cannot be empty.");
    auto lock = take_lock();
    const std::int64_t canonical = _resolve_canonical_speaker_id_locked(speaker_id);
    Transaction transaction(db());
    db().run("UPDATE speaker SET display_name = ?, updated_at = ? WHERE id = ?", stripped, detail::now(),
             canonical);
    transaction.commit();
}

void TranscriptRepository::merge_speakers(const std::vector<std::int64_t>& source_ids,
                                          std::int64_t target_id) {
    auto lock = take_lock();
    const std::int64_t target = _resolve_canonical_speaker_id_locked(target_id);
    std::set<std::int64_t> roots;
    for (const std::int64_t source : source_ids) {
        if (source != target_id) roots.insert(_resolve_canonical_speaker_id_locked(source));
    }
    roots.erase(target);
    if (roots.empty()) return;
    Transaction transaction(db());
    const double now = detail::now();
    for (const std::int64_t root : roots) {
        db().run("UPDATE speaker SET canonical_speaker_id = ?, updated_at = ? WHERE id = ?", target, now,
                 root);
        db().run("UPDATE speaker SET canonical_speaker_id = ?, updated_at = ? WHERE canonical_speaker_id = ?",
                 target, now, root);
    }
    transaction.commit();
}

void TranscriptRepository::delete_speaker_label(std::int64_t speaker_id) {
    auto lock = take_lock();
    const std::int64_t canonical = _resolve_canonical_speaker_id_locked(speaker_id);
    Transaction transaction(db());
    std::vector<std::int64_t> group;
    for (const auto& row : _read_speaker_rows_locked()) {
        if (_resolve_canonical_speaker_id_locked(row.id) == canonical) group.push_back(row.id);
    }
    if (group.empty()) return;
    // Step by step over the whole group, so no row is deleted while a link still points at it.
    for (const std::int64_t id : group)
        db().run("UPDATE utterances SET speaker_id = NULL WHERE speaker_id = ?", id);
    for (const std::int64_t id : group) db().run("DELETE FROM speaker_voiceprint WHERE speaker_id = ?", id);
    for (const std::int64_t id : group) {
        db().run("UPDATE speaker SET canonical_speaker_id = NULL WHERE canonical_speaker_id = ?", id);
    }
    for (const std::int64_t id : group)
        db().run("UPDATE speaker SET canonical_speaker_id = NULL WHERE id = ?", id);
    for (const std::int64_t id : group) db().run("DELETE FROM speaker WHERE id = ?", id);
    transaction.commit();
}

std::vector<core::SpeakerSummary> TranscriptRepository::list_speakers() {
    auto lock = take_lock();
    auto rows = db().query(
        "SELECT s.id, s.display_name, s.canonical_speaker_id, c.display_name AS canonical_name, "
        "(SELECT COUNT(*) FROM utterances u WHERE u.speaker_id = s.id) AS utterance_count, "
        "(SELECT COUNT(*) FROM speaker_voiceprint v WHERE v.speaker_id = s.id) AS voiceprint_count, "
        "s.created_at, s.updated_at "
        "FROM speaker s LEFT JOIN speaker c ON c.id = s.canonical_speaker_id ORDER BY s.id");
    std::vector<core::SpeakerSummary> speakers;
    while (rows.step()) {
        core::SpeakerSummary speaker;
        speaker.id = rows.get_int64("id");
        speaker.display_name = rows.get_text("display_name");
        speaker.canonical_speaker_id = rows.get_optional_int64("canonical_speaker_id");
        speaker.canonical_display_name =
            rows.get_optional_text("canonical_name").value_or(speaker.display_name);
        speaker.utterance_count = rows.get_int64("utterance_count");
        speaker.voiceprint_count = rows.get_int64("voiceprint_count");
        speaker.created_at = rows.get_double("created_at");
        speaker.updated_at = rows.get_double("updated_at");
        speakers.push_back(std::move(speaker));
    }
    return speakers;
}

void TranscriptRepository::_cleanup_orphan_default_speakers_locked() {
    db().run(
        "DELETE FROM speaker WHERE canonical_speaker_id IS NULL "
        "AND display_name = ? || CAST(id AS TEXT) "
        "AND NOT EXISTS (SELECT 1 FROM utterances u WHERE u.speaker_id = speaker.id) "
        "AND NOT EXISTS (SELECT 1 FROM speaker_voiceprint v WHERE v.speaker_id = speaker.id) "
        "AND NOT EXISTS (SELECT 1 FROM speaker other WHERE other.canonical_speaker_id = speaker.id)",
        DEFAULT_SPEAKER_NAME_PREFIX);
}

void TranscriptRepository::cleanup_orphan_default_speakers() {
    auto lock = take_lock();
    Transaction transaction(db());
    _cleanup_orphan_default_speakers_locked();
    transaction.commit();
}

void TranscriptRepository::_insert_voiceprint_locked(std::int64_t speaker_id, const core::Voiceprint& vector,
                                                     std::optional<std::int64_t> source_utterance_id,
                                                     const char* tag, const char* version) {
    auto existing = db().query(
        "SELECT 1 FROM speaker_voiceprint WHERE speaker_id = ? AND embedding_model = ? AND embedding_version "
        "= ? "
        "AND source_utterance_id IS ?",
        speaker_id, tag, version, source_utterance_id);
    if (existing.step()) return;
    db().run(
        "INSERT INTO speaker_voiceprint (speaker_id, embedding_model, embedding_version, vector_json, "
        "source_utterance_id, created_at) VALUES (?, ?, ?, ?, ?, ?)",
        speaker_id, tag, version, vector_to_json(vector), source_utterance_id, detail::now());
}

void TranscriptRepository::_insert_confirmed_voiceprint_from_utterance_locked(std::int64_t speaker_id,
                                                                              std::int64_t utterance_id) {
    auto row = db().query(
        "SELECT vector_json, quality_json FROM utterance_voiceprint "
        "WHERE utterance_id = ? AND embedding_model = ? AND embedding_version = ? ORDER BY id LIMIT 1",
        utterance_id, speakers::EMBEDDING_MODEL, speakers::EMBEDDING_VERSION);
    if (!row.step()) return;
    const core::VoiceprintQuality quality = parse_quality_json(row.get_optional_text("quality_json"));
    const auto confident = quality.find("is_confident_voiceprint");
    if (confident != quality.end() && confident->is_boolean() && !confident->get<bool>()) return;
    const auto vector = parse_vector_json(row.get_text("vector_json"));
    if (!vector) return;
    _insert_voiceprint_locked(speaker_id, *vector, utterance_id, speakers::EMBEDDING_MODEL,
                              speakers::EMBEDDING_VERSION);
}

}  // namespace tindrel::store
