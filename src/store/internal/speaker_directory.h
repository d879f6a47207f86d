#pragma once

// The speaker table: creation with default names, canonical links, the user's speaker edits, the
// speakers list, the orphan clean-up and the vectors a speaker learns. Every method runs under
// the store's lock, inside the caller's write where it writes.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "store/internal/constants.h"
#include "store/internal/sqlite.h"

namespace tindrel::store::internal {

struct SpeakerRow {
    std::int64_t id = 0;
    std::string display_name;
    std::optional<std::int64_t> canonical_speaker_id;
};

class SpeakerDirectory {
public:
    explicit SpeakerDirectory(Connection& db) : db_(db) {}

    // A new default-named root speaker.
    std::int64_t create_speaker_locked();

    // Follows the links from `speaker_id` to its root; an id without a row resolves to itself,
    // and a cycle (only in a damaged file) ends at the id reached a second time.
    std::int64_t resolve_canonical_speaker_id_locked(std::int64_t speaker_id);
    std::optional<std::int64_t> resolve_canonical_speaker_id_locked(
        const std::optional<std::int64_t>& speaker_id);

    // Every speaker row by ascending id, and the root of each (the whole table resolved at once).
    std::vector<SpeakerRow> read_speaker_rows_locked();
    static std::map<std::int64_t, std::int64_t> canonical_speaker_ids_from_rows(
        const std::vector<SpeakerRow>& rows);

    void rename_locked(std::int64_t canonical_id, std::string_view display_name);
    // Links each root of `source_roots` and everything linked to it to `target_root`.
    void merge_locked(const std::set<std::int64_t>& source_roots, std::int64_t target_root);
    // Removes every speaker whose root is `canonical_id`, with its voiceprints and its links.
    void delete_group_locked(std::int64_t canonical_id);
    std::vector<core::SpeakerSummary> list_speakers_locked();
    void cleanup_orphan_default_speakers_locked();

    // Adds a vector to a speaker's voiceprints unless the speaker already has one of the kind
    // from the same source utterance.
    void insert_voiceprint_locked(std::int64_t speaker_id, const core::Voiceprint& vector,
                                  std::optional<std::int64_t> source_utterance_id, VoiceprintKind kind);
    // The same for a source utterance written in the same operation, which cannot have a
    // voiceprint yet: without the check, whose cost grows with the speaker's voiceprints.
    void insert_voiceprint_of_new_utterance_locked(std::int64_t speaker_id, const core::Voiceprint& vector,
                                                   std::int64_t new_utterance_id, VoiceprintKind kind);

private:
    void write_voiceprint_locked(std::int64_t speaker_id, const core::Voiceprint& vector,
                                 std::optional<std::int64_t> source_utterance_id, VoiceprintKind kind);

    Connection& db_;
};

}  // namespace tindrel::store::internal
