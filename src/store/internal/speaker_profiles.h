#pragma once

// Stored speakers as the matching arithmetic needs them: the speaker table resolved to roots with
// names and utterance counts, the profile index of one vector kind, the speakers of a dialog, and
// the speaker choice for one result. Every method runs under the store's lock.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/records.h"
#include "speakers/speaker_matching.h"
#include "store/internal/constants.h"
#include "store/internal/speaker_directory.h"
#include "store/internal/sqlite.h"
#include "store/transcript_repository.h"

namespace tindrel::store::internal {

// What every profile index needs of the speaker table: canonical roots, names and utterance
// counts per root.
struct SpeakerTable {
    std::map<std::int64_t, std::int64_t> canonical;
    std::map<std::int64_t, std::string> display_names;
    std::map<std::int64_t, std::int64_t> utterance_counts;

    std::int64_t canonical_of(std::int64_t speaker_id) const;
};

// Both profile indexes, built from one read of the speaker table.
struct ProfileIndexes {
    speakers::ProfileIndex handmade;
    speakers::ProfileIndex neural;
};

class SpeakerProfiles {
public:
    explicit SpeakerProfiles(Connection& db) : db_(db), speakers_(db) {}

    SpeakerTable read_speaker_table_locked();
    speakers::ProfileIndex speaker_profile_index_locked(const SpeakerTable& table, VoiceprintKind kind);
    speakers::ProfileIndex speaker_profile_index_locked(VoiceprintKind kind);
    ProfileIndexes both_profile_indexes_locked();

    // The roots of the speakers of the dialog's remote utterances (resolved one link deep).
    std::set<std::int64_t> dialog_canonical_speaker_ids_locked(std::int64_t dialog_id);
    std::set<std::int64_t> dialog_canonical_speaker_ids_locked(const std::optional<std::int64_t>& dialog_id);

    // The speaker a single stored result gets: its assigned one, a matching known speaker by its
    // neural then its hand-made vector, or a new default-named speaker; none for a result that
    // is not remote or has no vector.
    std::optional<std::int64_t> assign_speaker_locked(const core::TranscriptionResult& result,
                                                      std::int64_t dialog_id);

    // Each vector ranked against the hand-made profiles, or the neural ones when that gives
    // nothing; a vector with a value that is not finite ranks nobody.
    std::vector<std::vector<SpeakerScore>> score_voiceprints_locked(
        const std::vector<core::Voiceprint>& vectors, const std::optional<std::int64_t>& dialog_id);

private:
    Connection& db_;
    SpeakerDirectory speakers_;
};

}  // namespace tindrel::store::internal
