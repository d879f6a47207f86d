// Scoring vectors against the stored speakers, cluster plans, and storing results whose speakers
// come from a plan or from the caller.

#include "store/internal/cluster_planner.h"
#include "store/internal/records_from_rows.h"
#include "store/internal/result_input.h"
#include "store/internal/speaker_directory.h"
#include "store/internal/speaker_profiles.h"
#include "store/internal/speaker_repairs.h"
#include "store/internal/store_state.h"
#include "store/internal/utterance_writer.h"

namespace tindrel::store {

// An empty request returns before the connection is looked up, so it succeeds even on a closed
// store. Otherwise the lock is held until the scores are built, because the profiles are read
// through the shared connection.
std::vector<std::vector<SpeakerScore>> TranscriptRepository::score_voiceprints_against_speakers(
    const std::vector<core::Voiceprint>& vectors, std::optional<std::int64_t> dialog_id) {
    if (vectors.empty()) return {};
    auto lock = state_->take_lock();
    return internal::SpeakerProfiles(state_->db()).score_voiceprints_locked(vectors, dialog_id);
}

core::SpeakerClusterPlan TranscriptRepository::plan_speaker_clusters(
    const std::vector<core::TranscriptionResult>& results, std::optional<std::int64_t> dialog_id,
    bool allow_short_neural_clusters) {
    // Results are checked and filtered before locking, so this work does not hold up other
    // operations. The plan therefore covers only the plannable results, and its input can be
    // shorter than the caller's list.
    std::vector<core::TranscriptionResult> usable;
    for (const auto& result : results) {
        core::TranscriptionResult checked = internal::checked_result(result);
        if (internal::ClusterPlanner::is_plannable(checked)) usable.push_back(std::move(checked));
    }
    if (usable.empty()) return {};
    // The lock is taken without write(), so planning runs outside any transaction opened here.
    auto lock = state_->take_lock();
    return internal::ClusterPlanner(state_->db())
        .plan_media_speaker_clusters_locked(usable, dialog_id, allow_short_neural_clusters);
}

// Gives back one utterance per result with a non-empty text, in input order. The dialog check,
// speaker assignment, inserts and repairs share one transaction, so an exception in any of them
// stores none of the batch.
std::vector<core::Utterance> TranscriptRepository::insert_media_results(
    const std::vector<core::TranscriptionResult>& results, std::int64_t dialog_id,
    bool allow_short_neural_clusters, bool run_repairs) {
    std::vector<core::TranscriptionResult> kept;
    for (const auto& result : results) {
        if (!result.text.empty()) kept.push_back(internal::checked_result(result));
    }
    if (kept.empty()) return {};
    return state_->write([&](internal::Connection& db) {
        internal::require_dialog_locked(db, dialog_id);
        // All speakers are assigned before the first insert, so the assignment cannot see rows of
        // this batch. speakers[i] belongs to kept[i], which the loop below relies on.
        const auto speakers = internal::ClusterPlanner(db).assign_media_speakers_locked(
            kept, dialog_id, allow_short_neural_clusters);
        internal::UtteranceWriter writer(db);
        std::vector<std::int64_t> ids;
        ids.reserve(kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i) {
            ids.push_back(writer.insert_result_locked(kept[i], dialog_id, speakers[i]));
        }
        // Repairs run once, after the whole batch is in. The utterances are read back only
        // afterwards, so the caller gets the rows as the repairs left them rather than as they
        // were inserted.
        if (run_repairs) internal::SpeakerRepairs(db).run_result_repairs_locked(dialog_id);
        std::vector<core::Utterance> utterances;
        utterances.reserve(ids.size());
        for (const std::int64_t id : ids) {
            utterances.push_back(internal::read_utterance_locked(db, id, state_->unknown_sources));
        }
        return utterances;
    });
}

core::Utterance TranscriptRepository::insert_assigned_result(const core::TranscriptionResult& result,
                                                             std::int64_t dialog_id,
                                                             std::optional<std::int64_t> speaker_id,
                                                             bool run_repairs) {
    const core::TranscriptionResult checked = internal::checked_result(result);
    return state_->write([&](internal::Connection& db) {
        internal::require_dialog_locked(db, dialog_id);
        // The caller's id is resolved first, and both the utterance row and the vectors its
        // speaker learns use the resolved id. No cluster planning or matching takes place on this
        // path.
        const auto canonical =
            internal::SpeakerDirectory(db).resolve_canonical_speaker_id_locked(speaker_id);
        const std::int64_t utterance_id =
            internal::UtteranceWriter(db).insert_result_locked(checked, dialog_id, canonical);
        if (run_repairs) internal::SpeakerRepairs(db).run_result_repairs_locked(dialog_id);
        // Read last for the same reason as in insert_media_results: repairs may have touched the
        // new row.
        return internal::read_utterance_locked(db, utterance_id, state_->unknown_sources);
    });
}

}  // namespace tindrel::store
