// The user's speaker operations and the speakers list.

#include <set>

#include "store/internal/speaker_directory.h"
#include "store/internal/store_state.h"
#include "store/internal/text_rules.h"

namespace tindrel::store {

std::int64_t TranscriptRepository::create_speaker() {
    return state_->write(
        [](internal::Connection& db) { return internal::SpeakerDirectory(db).create_speaker_locked(); });
}

// Only reads, so it takes the lock without opening a transaction.
std::int64_t TranscriptRepository::resolve_canonical_speaker_id(std::int64_t speaker_id) {
    auto lock = state_->take_lock();
    return internal::SpeakerDirectory(state_->db()).resolve_canonical_speaker_id_locked(speaker_id);
}

void TranscriptRepository::rename_speaker(std::int64_t speaker_id, std::string_view display_name) {
    // Done before the lock is taken, so a refused name touches neither the lock nor the database.
    const std::string stripped = internal::required_text(display_name, "Speaker name cannot be empty.");
    auto lock = state_->take_lock();
    internal::Connection& db = state_->db();
    internal::SpeakerDirectory speakers(db);
    // The name goes to the canonical speaker: renaming 7 when it resolves to 3 renames 3. The lock
    // is held from here to the commit, so no other store operation can change that answer in
    // between.
    const std::int64_t canonical = speakers.resolve_canonical_speaker_id_locked(speaker_id);
    internal::Transaction transaction(db);
    speakers.rename_locked(canonical, stripped);
    transaction.commit();
}

void TranscriptRepository::merge_speakers(const std::vector<std::int64_t>& source_ids,
                                          std::int64_t target_id) {
    auto lock = state_->take_lock();
    internal::Connection& db = state_->db();
    internal::SpeakerDirectory speakers(db);
    const std::int64_t target = speakers.resolve_canonical_speaker_id_locked(target_id);
    // A set, because several sources may resolve to one speaker. With sources 7, 8 and 5, target
    // 5, and both 7 and 8 resolving to 3, it holds 3 and 5, and after the erase only 3.
    std::set<std::int64_t> roots;
    for (const std::int64_t source : source_ids) {
        roots.insert(speakers.resolve_canonical_speaker_id_locked(source));
    }
    // Compared after resolving both sides, so a source that already belongs to the target is
    // dropped too and the target is not merged into itself.
    roots.erase(target);
    // Nothing left to merge is a success, also for an empty source list, and no transaction is
    // opened.
    if (roots.empty()) return;
    internal::Transaction transaction(db);
    speakers.merge_locked(roots, target);
    transaction.commit();
}

void TranscriptRepository::delete_speaker_label(std::int64_t speaker_id) {
    auto lock = state_->take_lock();
    internal::Connection& db = state_->db();
    internal::SpeakerDirectory speakers(db);
    const std::int64_t canonical = speakers.resolve_canonical_speaker_id_locked(speaker_id);
    internal::Transaction transaction(db);
    // The group is addressed by its canonical id, so giving any member's id has the same effect as
    // giving the canonical one.
    speakers.delete_group_locked(canonical);
    transaction.commit();
}

std::vector<core::SpeakerSummary> TranscriptRepository::list_speakers() {
    auto lock = state_->take_lock();
    return internal::SpeakerDirectory(state_->db()).list_speakers_locked();
}

void TranscriptRepository::cleanup_orphan_default_speakers() {
    state_->write([](internal::Connection& db) {
        internal::SpeakerDirectory(db).cleanup_orphan_default_speakers_locked();
    });
}

}  // namespace tindrel::store
