// Inputs at the edges of what callers and old files hand the store: nothing of it may fail a
// write or scramble an order.

#include <gtest/gtest.h>

#include <limits>

#include "speakers/voiceprint.h"
#include "store/internal/json_text.h"
#include "store/store_test_support.h"

namespace tindrel::store::testing {
namespace {

TEST(InputEdges, EmptyTextsAreStoredAsEmptyTextsNotAsNull) {
    StoreFixture store;
    const auto dialog = store.repo->create_dialog("d").id;
    // A default-constructed view has no buffer; it is still the empty text.
    const std::string_view none;
    const auto summary = store.repo->insert_dialog_summary(dialog, none, none, none, "Итог", 0);
    EXPECT_EQ(summary.model_name, "");
    EXPECT_EQ(summary.model_label, "");
    EXPECT_EQ(summary.prompt_version, "");
    store.repo->record_media_diarization(dialog, none, none, none, 1.0, none, std::nullopt,
                                         {{0.0, 1.0, 1, true, "", ""}});
    EXPECT_EQ(store.raw().rows("SELECT job_id, media_path, relative_path, diarization_backend FROM "
                               "media_recording"),
              Rows{"|||"});
    store.repo->assign_recording_speaker(none, 1, std::nullopt);  // finds the recording of job ""
    EXPECT_EQ(store.raw().rows("SELECT local_cluster_id, speaker_id FROM recording_speaker"), Rows{"1|NULL"});
}

TEST(InputEdges, RecordingLengthThatIsNotANumberIsStoredAsZero) {
    StoreFixture store;
    const auto dialog = store.repo->create_dialog("d").id;
    for (const double length : {std::numeric_limits<double>::quiet_NaN(), -0.5}) {
        store.repo->record_media_diarization(dialog, "job", "/a.wav", "a.wav", length, "legacy", std::nullopt,
                                             {});
        EXPECT_EQ(store.raw().value("SELECT duration_seconds FROM media_recording"), "0.0");
    }
}

TEST(InputEdges, QualityTextThatIsNotUtf8DoesNotLoseTheResult) {
    StoreFixture store;
    const auto dialog = store.repo->create_dialog("d").id;
    auto result = remote_result(1.0, 2.0);
    result.speaker_voiceprint = handmade();
    core::VoiceprintQuality quality = core::VoiceprintQuality::object();
    quality["device"] = std::string("mic\xff");
    quality["speech_duration"] = 1.0;
    result.voiceprint_quality = quality;
    const auto stored = store.repo->insert(result, dialog);
    EXPECT_EQ(store.repo->list_utterances(dialog).size(), 1u);
    EXPECT_EQ(store.raw().value("SELECT quality_json FROM utterance_voiceprint WHERE utterance_id = " +
                                std::to_string(stored.id)),
              "{\"device\":\"mic\\ufffd\",\"speech_duration\":1.0}");
}

TEST(InputEdges, HugeWindowCountsDoNotWrapAround) {
    StoreFixture store;
    std::vector<core::TranscriptionResult> results;
    for (int i = 0; i < 2; ++i) {
        auto result = remote_result(i * 2.0, i * 2.0 + 1.0);
        result.local_cluster_id = 4;
        result.clustering_voiceprint = neural(0.5, 1 + i);
        core::VoiceprintQuality quality = core::VoiceprintQuality::object();
        quality["is_confident_voiceprint"] = false;
        quality["voiceprint_window_count"] = std::numeric_limits<long long>::max();
        result.voiceprint_quality = quality;
        results.push_back(result);
    }
    // Two members, 2 s of speech, more than 2 windows in all: stable enough for a new speaker.
    EXPECT_EQ(store.repo->plan_speaker_clusters(results, std::nullopt, true).provisional_cluster_ids,
              (std::set<std::int64_t>{4}));
}

TEST(InputEdges, ScoresThatAreNotNumbersRankLast) {
    StoreFixture store;
    // A stored vector so large that its cosine with an equally large query is inf / inf.
    core::Voiceprint huge(64, 0.0);
    huge[0] = 1e200;
    const auto overflowing = store.repo->create_speaker();
    const auto ordinary = store.repo->create_speaker();
    store.repo->rename_speaker(ordinary, "Анна");
    RawDb raw = store.raw();
    insert_speaker_voiceprint(raw, overflowing, huge);
    insert_speaker_voiceprint(raw, ordinary, handmade());
    // Many vectors, half of them overflowing: the best cosines are taken from the others.
    const auto mixed = store.repo->create_speaker();
    for (int i = 0; i < 20; ++i) insert_speaker_voiceprint(raw, mixed, i % 2 == 0 ? huge : handmade());
    const auto scores = store.repo->score_voiceprints_against_speakers({huge}, std::nullopt).at(0);
    ASSERT_EQ(scores.size(), 3u);
    EXPECT_EQ(scores[0].speaker_id, ordinary);
    EXPECT_EQ(scores[0].score, 0.0);
    EXPECT_EQ(scores[1].speaker_id, mixed);
    EXPECT_NEAR(scores[1].score, -0.1, 1e-12);  // centroid -1.0, best three cosines 0.0
    EXPECT_EQ(scores[2].speaker_id, overflowing);
    EXPECT_TRUE(std::isnan(scores[2].score));
}

}  // namespace
}  // namespace tindrel::store::testing
