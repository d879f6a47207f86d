// The diarization record of imported recordings.

#include <gtest/gtest.h>

#include "store/store_test_support.h"

namespace tindrel::store::testing {
namespace {

using core::SpeakerActivity;

// The job id identifies a recording. A second record under it keeps the row's id and creation time
// and replaces the rest, even the dialog it belongs to.
TEST(MediaDiarization, RecordingTheSameJobAgainReplacesItsActivitiesAndClusters) {
    StoreFixture store;
    const auto dialog = store.repo->create_dialog("импорт").id;
    const auto other_dialog = store.repo->create_dialog("другой").id;
    const auto root = store.repo->create_speaker();
    const auto merged = store.repo->create_speaker();
    // From here on `merged` stands for `root`, and the store must write the root wherever the
    // merged id is handed in.
    store.repo->merge_speakers({merged}, root);

    const std::vector<SpeakerActivity> first = {
        {0.0, 1.5, 1, true, "pyannote-community-1", "rev-a"},
        {1.0, 2.0, 2, false, "pyannote-community-1", "rev-a"},
        {3.0, 3.0, 3, true, "pyannote-community-1", "rev-a"},  // ends at its start: dropped
        {4.0, 5.0, 0, true, "pyannote-community-1", "rev-a"},  // cluster 0: dropped
    };
    // The negative length is to be stored as 0.0. The assignments name cluster 1 by its merged
    // speaker, and cluster 5, which has no activity at all.
    const auto id = store.repo->record_media_diarization(dialog, "job-1", "/media/a.mp4", "a.mp4", -3.0,
                                                         "pyannote-community-1", "rev-a", first,
                                                         ClusterAssignments{{1, merged}, {5, std::nullopt}});
    RawDb raw = store.raw();
    EXPECT_EQ(
        raw.rows(
            "SELECT dialog_id, job_id, media_path, relative_path, duration_seconds, diarization_backend, "
            "diarization_model_revision FROM media_recording"),
        Rows{std::to_string(dialog) + "|job-1|/media/a.mp4|a.mp4|0.0|pyannote-community-1|rev-a"});
    EXPECT_EQ(raw.rows("SELECT local_cluster_id, started_at, ended_at, is_exclusive, backend, model_revision "
                       "FROM speaker_activity ORDER BY id"),
              (Rows{"1|0.0|1.5|1|pyannote-community-1|rev-a", "2|1.0|2.0|0|pyannote-community-1|rev-a"}));
    // Clusters come from the kept activities and the assignments together: 1 and 2 from the
    // former, 1 and 5 from the latter. Cluster 3 has no row because its only activity was dropped,
    // and cluster 1 shows the root speaker.
    EXPECT_EQ(
        raw.rows("SELECT local_cluster_id, speaker_id FROM recording_speaker ORDER BY local_cluster_id"),
        (Rows{"1|" + std::to_string(root), "2|NULL", "5|NULL"}));
    // Read before the second record, to show afterwards that the creation time survives it.
    const std::string created = raw.value("SELECT created_at FROM media_recording");

    const std::vector<SpeakerActivity> second = {
        {10.0, 12.0, 4, false, "legacy", "speaker-turn-analyzer-v1"}};
    const auto again = store.repo->record_media_diarization(
        other_dialog, "job-1", "/media/b.mp4", "b.mp4", 42.5, "legacy", std::nullopt, second, std::nullopt);
    // The same id means that the row was updated, not deleted and inserted anew.
    EXPECT_EQ(again, id);
    EXPECT_EQ(raw.rows("SELECT dialog_id, media_path, duration_seconds, diarization_backend, "
                       "diarization_model_revision, created_at FROM media_recording"),
              Rows{std::to_string(other_dialog) + "|/media/b.mp4|42.5|legacy|NULL|" + created});
    // Only cluster 4 is left: the activities and clusters of the first run are replaced, not added
    // to.
    EXPECT_EQ(raw.rows("SELECT local_cluster_id, started_at FROM speaker_activity"), Rows{"4|10.0"});
    EXPECT_EQ(raw.rows("SELECT local_cluster_id, speaker_id FROM recording_speaker"), Rows{"4|NULL"});

    EXPECT_THROW(
        store.repo->record_media_diarization(777, "job-2", "/x", "x", 1.0, "legacy", std::nullopt, {}),
        std::invalid_argument);
    // The refused call left no recording for job-2.
    EXPECT_EQ(raw.count("media_recording"), 1);
}

// The assignment is keyed by recording and cluster, so a second call for the same pair changes the
// row instead of adding one.
TEST(MediaDiarization, AssignRecordingSpeakerInsertsOrReplaces) {
    StoreFixture store;
    const auto dialog = store.repo->create_dialog("импорт").id;
    const auto root = store.repo->create_speaker();
    const auto merged = store.repo->create_speaker();
    store.repo->merge_speakers({merged}, root);
    store.repo->assign_recording_speaker("no-such-job", 1, root);  // silently nothing
    // Recorded without activities, so there is no row for cluster 3 yet and the next call has to
    // insert it.
    store.repo->record_media_diarization(dialog, "job", "/x", "x", 1.0, "pyannote-community-1", "r", {});
    store.repo->assign_recording_speaker("job", 3, merged);
    RawDb raw = store.raw();
    // The merged id was handed in, but the root it was merged into is stored.
    EXPECT_EQ(raw.rows("SELECT local_cluster_id, speaker_id FROM recording_speaker"),
              Rows{"3|" + std::to_string(root)});
    // No speaker clears the assignment but keeps the row, so the cluster remains known.
    store.repo->assign_recording_speaker("job", 3, std::nullopt);
    EXPECT_EQ(raw.rows("SELECT local_cluster_id, speaker_id FROM recording_speaker"), Rows{"3|NULL"});
}

}  // namespace
}  // namespace tindrel::store::testing
