// The diarization record of imported media: recordings, speech activities and which stored
// speaker each local cluster became.

#include <algorithm>
#include <set>

#include "store/internal/records_from_rows.h"
#include "store/internal/speaker_directory.h"
#include "store/internal/store_state.h"
#include "store/internal/text_rules.h"

namespace tindrel::store {

// There is one recording per job_id: recording the same job again updates its row and replaces its
// activities and cluster speakers, all in one write. The returned id therefore stays the same
// across repeats.
std::int64_t TranscriptRepository::record_media_diarization(
    std::int64_t dialog_id, std::string_view job_id, std::string_view media_path,
    std::string_view relative_path, double duration_seconds, std::string_view backend,
    const std::optional<std::string>& model_revision, const std::vector<core::SpeakerActivity>& activities,
    const std::optional<ClusterAssignments>& cluster_assignments) {
    std::vector<core::SpeakerActivity> kept;
    for (const auto& activity : activities) {
        // Only positive cluster ids and spans of positive length are kept. The negated comparison
        // also rejects times that are not a number, which ended_at <= started_at would let
        // through.
        if (activity.local_cluster_id <= 0 || !(activity.ended_at > activity.started_at)) continue;
        // The text fields are converted on a copy, so the caller's activities stay as they were.
        core::SpeakerActivity& stored = kept.emplace_back(activity);
        stored.backend = internal::stored_text(activity.backend);
        stored.model_revision = internal::stored_text(activity.model_revision);
    }
    // Negative lengths, and a length that is not a number (SQLite would store NULL), are 0.0.
    const double duration = duration_seconds > 0.0 ? duration_seconds : 0.0;
    const std::string stored_backend = internal::stored_text(backend);
    const std::optional<std::string> stored_model_revision = internal::stored_optional_text(model_revision);

    return state_->write([&](internal::Connection& db) {
        internal::SpeakerDirectory speakers(db);
        internal::require_dialog_locked(db, dialog_id);
        std::int64_t recording_id = 0;
        auto existing = db.query("SELECT id FROM media_recording WHERE job_id = ?", job_id);
        if (existing.step()) {
            recording_id = existing.get_int64(0);
            // created_at is not among the updated columns, so it keeps the time of the first
            // recording.
            db.run(
                "UPDATE media_recording SET dialog_id = ?, media_path = ?, relative_path = ?, "
                "duration_seconds = ?, diarization_backend = ?, diarization_model_revision = ? WHERE id = ?",
                dialog_id, media_path, relative_path, duration, stored_backend, stored_model_revision,
                recording_id);
            // Rows of the earlier run are cleared because the new one may have other clusters;
            // leftovers would mix two diarizations under one recording.
            db.run("DELETE FROM speaker_activity WHERE recording_id = ?", recording_id);
            db.run("DELETE FROM recording_speaker WHERE recording_id = ?", recording_id);
        } else {
            db.run(
                "INSERT INTO media_recording (dialog_id, job_id, media_path, relative_path, "
                "duration_seconds, diarization_backend, diarization_model_revision, created_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                dialog_id, job_id, media_path, relative_path, duration, stored_backend, stored_model_revision,
                internal::now());
            recording_id = db.last_insert_rowid();
        }

        // Activity times are stored exactly as the caller passes them, without conversion. The
        // table documents them as seconds from the start of the recording; callers that lay them on
        // the wall clock get wall-clock seconds back. Nothing in the store reads them.
        auto insert_activity = db.query(
            "INSERT INTO speaker_activity (recording_id, local_cluster_id, started_at, ended_at, "
            "is_exclusive, backend, model_revision) VALUES (?, ?, ?, ?, ?, ?, ?)");
        // Collects each cluster id once, from activities and assignments alike, so the loop below
        // writes a single row per cluster.
        std::set<std::int64_t> clusters;
        for (const auto& activity : kept) {
            // The statement is prepared once and reused. SQLite refuses new bindings on a
            // statement that has been stepped until it is reset.
            insert_activity.reset();
            insert_activity.bind_all(recording_id, activity.local_cluster_id, activity.started_at,
                                     activity.ended_at, activity.is_exclusive, activity.backend,
                                     activity.model_revision);
            insert_activity.run();
            clusters.insert(activity.local_cluster_id);
        }
        if (cluster_assignments) {
            // A cluster may be assigned without having any kept activity, and it still needs its
            // row.
            for (const auto& [cluster, ignored] : *cluster_assignments) clusters.insert(cluster);
        }
        for (const std::int64_t cluster : clusters) {
            // Stays empty, and is stored as NULL, for a cluster without an assignment or with an
            // empty one. With activities in clusters 1 and 2 and assignments 2 to speaker 7 and 3
            // to nobody, three rows result: 1 and 3 with NULL, 2 with the canonical id of speaker
            // 7.
            std::optional<std::int64_t> speaker;
            if (cluster_assignments) {
                const auto found = cluster_assignments->find(cluster);
                if (found != cluster_assignments->end() && found->second) {
                    speaker = speakers.resolve_canonical_speaker_id_locked(*found->second);
                }
            }
            db.run(
                "INSERT INTO recording_speaker (recording_id, local_cluster_id, speaker_id) VALUES (?, ?, ?)",
                recording_id, cluster, speaker);
        }
        return recording_id;
    });
}

// Changes the speaker of one cluster after the recording has been stored, leaving its activities
// and other clusters alone.
void TranscriptRepository::assign_recording_speaker(std::string_view job_id, std::int64_t local_cluster_id,
                                                    std::optional<std::int64_t> speaker_id) {
    state_->write([&](internal::Connection& db) {
        auto recording = db.query("SELECT id FROM media_recording WHERE job_id = ?", job_id);
        // An unknown job is ignored without an error, so the caller gets no sign that nothing was
        // stored.
        if (!recording.step()) return;
        const std::int64_t recording_id = recording.get_int64(0);
        const auto canonical =
            internal::SpeakerDirectory(db).resolve_canonical_speaker_id_locked(speaker_id);
        // Inserts the cluster's row or, if it exists, overwrites only its speaker; excluded is the
        // row that could not be inserted. The conflict target needs a unique key over recording_id
        // and local_cluster_id.
        db.run(
            "INSERT INTO recording_speaker (recording_id, local_cluster_id, speaker_id) VALUES (?, ?, ?) "
            "ON CONFLICT(recording_id, local_cluster_id) DO UPDATE SET speaker_id = excluded.speaker_id",
            recording_id, local_cluster_id, canonical);
    });
}

}  // namespace tindrel::store
