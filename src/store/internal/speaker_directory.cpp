/*
 * Reads and edits the speaker table and the voiceprints attached to speakers. Merging deletes no
 * speaker but links it to another through canonical_speaker_id, so a person is a root row plus the
 * rows that lead to it, and readers resolve an id to its root before using it. Edits keep the
 * links one step deep, while the resolvers also cope with longer chains and cycles. All methods
 * share one connection and open no transaction, so steps that belong together rely on the
 * caller's.
 */
#include "store/internal/speaker_directory.h"

#include <unordered_set>

#include "store/internal/json_text.h"
#include "store/internal/text_rules.h"

namespace tindrel::store::internal {

// The default name contains the id, which exists only after the insert. The row therefore starts
// with an empty name and gets its real one in a second statement.
std::int64_t SpeakerDirectory::create_speaker_locked() {
    const double created_at = now();
    db_.run(
        "INSERT INTO speaker (display_name, canonical_speaker_id, created_at, updated_at) "
        "VALUES ('', NULL, ?, ?)",
        created_at, created_at);
    const std::int64_t speaker_id = db_.last_insert_rowid();
    db_.run("UPDATE speaker SET display_name = ? WHERE id = ?", default_speaker_name(speaker_id), speaker_id);
    return speaker_id;
}

// With 7 linked to 5 and 5 to 2, the walk visits 7, 5 and 2 and returns 2, whose link is null.
std::int64_t SpeakerDirectory::resolve_canonical_speaker_id_locked(std::int64_t speaker_id) {
    std::unordered_set<std::int64_t> visited;
    std::int64_t current = speaker_id;
    auto lookup = db_.query("SELECT canonical_speaker_id FROM speaker WHERE id = ?");
    while (true) {
        if (!visited.insert(current).second) return current;
        // One prepared statement serves the whole walk. SQLite refuses to bind to a statement that
        // has been stepped and not reset.
        lookup.reset();
        lookup.bind(1, current);
        if (!lookup.step()) return current;
        if (lookup.is_null(0)) return current;
        current = lookup.get_int64(0);
    }
}

std::optional<std::int64_t> SpeakerDirectory::resolve_canonical_speaker_id_locked(
    const std::optional<std::int64_t>& speaker_id) {
    if (!speaker_id) return std::nullopt;
    return resolve_canonical_speaker_id_locked(*speaker_id);
}

std::vector<SpeakerRow> SpeakerDirectory::read_speaker_rows_locked() {
    auto rows = db_.query("SELECT id, display_name, canonical_speaker_id FROM speaker ORDER BY id");
    std::vector<SpeakerRow> speakers;
    while (rows.step()) {
        speakers.push_back({rows.get_int64(0), rows.get_text(1),
                            rows.is_null(2) ? std::nullopt : std::optional<std::int64_t>(rows.get_int64(2))});
    }
    return speakers;
}

// Does the walk in memory over rows already read, which saves a query per link when the whole
// table is needed. The result has an entry for each id in `rows`.
std::map<std::int64_t, std::int64_t> SpeakerDirectory::canonical_speaker_ids_from_rows(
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
            // A link to an id without a row is not followed: the last id that does have one
            // becomes the root.
            if (links.find(next) == links.end()) break;
            current = next;
            // A cycle (only in a damaged database) ends at the id reached a second time.
            if (seen.count(next) != 0) break;
        }
        // The whole walk gets the root it ended at. For the cycle 1 to 2 to 1, the walk from 2
        // comes last and gives both ids the root 2.
        for (const std::int64_t visited : walk) canonical[visited] = current;
    }
    return canonical;
}

// Changes this one row. Speakers linked to it keep their own names, and list_speakers_locked shows
// the new one as their canonical name. An id without a row changes nothing.
void SpeakerDirectory::rename_locked(std::int64_t canonical_id, std::string_view display_name) {
    db_.run("UPDATE speaker SET display_name = ?, updated_at = ? WHERE id = ?", display_name, now(),
            canonical_id);
}

// target_root must be a root itself and must not be among source_roots, or its row would end up
// linked to itself.
void SpeakerDirectory::merge_locked(const std::set<std::int64_t>& source_roots, std::int64_t target_root) {
    const double merged_at = now();
    for (const std::int64_t root : source_roots) {
        db_.run("UPDATE speaker SET canonical_speaker_id = ?, updated_at = ? WHERE id = ?", target_root,
                merged_at, root);
        // Moves the followers along, so links stay one step deep. If 5 points at 2 and 2 is merged
        // into 1, both 2 and 5 point at 1 afterwards. The dialog query in SpeakerProfiles follows
        // a single link and depends on this.
        db_.run("UPDATE speaker SET canonical_speaker_id = ?, updated_at = ? WHERE canonical_speaker_id = ?",
                target_root, merged_at, root);
    }
}

// Expects a root: for a speaker linked to another one the group stays empty and nothing is
// deleted. The group is collected in full before the first write, because the later steps cut the
// very links that define it.
void SpeakerDirectory::delete_group_locked(std::int64_t canonical_id) {
    std::vector<std::int64_t> group;
    for (const auto& row : read_speaker_rows_locked()) {
        if (resolve_canonical_speaker_id_locked(row.id) == canonical_id) group.push_back(row.id);
    }
    // Step by step over the whole group, so no row is deleted while a link still points at it.
    for (const std::int64_t id : group)
        db_.run("UPDATE utterances SET speaker_id = NULL WHERE speaker_id = ?", id);
    // These rows are deleted rather than detached, since their speaker_id may not be null. Copies
    // in utterance_voiceprint are not touched.
    for (const std::int64_t id : group) db_.run("DELETE FROM speaker_voiceprint WHERE speaker_id = ?", id);
    for (const std::int64_t id : group) {
        db_.run("UPDATE speaker SET canonical_speaker_id = NULL WHERE canonical_speaker_id = ?", id);
    }
    for (const std::int64_t id : group)
        db_.run("UPDATE speaker SET canonical_speaker_id = NULL WHERE id = ?", id);
    for (const std::int64_t id : group) db_.run("DELETE FROM speaker WHERE id = ?", id);
}

std::vector<core::SpeakerSummary> SpeakerDirectory::list_speakers_locked() {
    // Both counts belong to the single row, not to its group: utterances of a merged speaker are
    // counted under the id they were stored with. The LEFT JOIN keeps roots in the list, where the
    // joined name is null.
    auto rows = db_.query(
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
        // A root has no canonical name to join, so it shows its own.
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

// Removes root speakers that carry no information: still named with the prefix and their own id,
// without utterances or voiceprints, and with no other speaker linked to them. A renamed speaker
// stays even when nothing refers to it.
void SpeakerDirectory::cleanup_orphan_default_speakers_locked() {
    db_.run(
        "DELETE FROM speaker WHERE canonical_speaker_id IS NULL "
        "AND display_name = ? || CAST(id AS TEXT) "
        "AND NOT EXISTS (SELECT 1 FROM utterances u WHERE u.speaker_id = speaker.id) "
        "AND NOT EXISTS (SELECT 1 FROM speaker_voiceprint v WHERE v.speaker_id = speaker.id) "
        "AND NOT EXISTS (SELECT 1 FROM speaker other WHERE other.canonical_speaker_id = speaker.id)",
        DEFAULT_SPEAKER_NAME_PREFIX);
}

void SpeakerDirectory::insert_voiceprint_locked(std::int64_t speaker_id, const core::Voiceprint& vector,
                                                std::optional<std::int64_t> source_utterance_id,
                                                VoiceprintKind kind) {
    // "IS ?" also matches null with null. With "=" a vector without a source utterance would never
    // be found, and each call would add another one.
    auto existing = db_.query(
        "SELECT 1 FROM speaker_voiceprint WHERE speaker_id = ? AND embedding_model = ? "
        "AND embedding_version = ? AND source_utterance_id IS ?",
        speaker_id, kind.tag, kind.version, source_utterance_id);
    if (existing.step()) return;
    write_voiceprint_locked(speaker_id, vector, source_utterance_id, kind);
}

void SpeakerDirectory::insert_voiceprint_of_new_utterance_locked(std::int64_t speaker_id,
                                                                 const core::Voiceprint& vector,
                                                                 std::int64_t new_utterance_id,
                                                                 VoiceprintKind kind) {
    // The table has no unique index to catch a repeat, so a second call for the same speaker,
    // utterance and kind would store a duplicate.
    write_voiceprint_locked(speaker_id, vector, new_utterance_id, kind);
}

void SpeakerDirectory::write_voiceprint_locked(std::int64_t speaker_id, const core::Voiceprint& vector,
                                               std::optional<std::int64_t> source_utterance_id,
                                               VoiceprintKind kind) {
    // The vector has to be finite by now, as JSON has no number for NaN or an infinity.
    db_.run(
        "INSERT INTO speaker_voiceprint (speaker_id, embedding_model, embedding_version, vector_json, "
        "source_utterance_id, created_at) VALUES (?, ?, ?, ?, ?, ?)",
        speaker_id, kind.tag, kind.version, vector_to_json(vector), source_utterance_id, now());
}

}  // namespace tindrel::store::internal
