// Inputs at the edges of what callers and old files hand the store: nothing of it may fail a
// write or scramble an order.

#include <gtest/gtest.h>

#include <limits>

#include "core/text.h"

#include "speakers/voiceprint.h"
#include "store/internal/json_text.h"
#include "store/store_test_support.h"

namespace tindrel::store::testing {
namespace {

// The distinction matters because SQLite binds a null text pointer as NULL, not as the empty
// string.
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
    // Four empty columns joined by three bars. A NULL among them would be printed as the word
    // NULL.
    EXPECT_EQ(store.raw().rows("SELECT job_id, media_path, relative_path, diarization_backend FROM "
                               "media_recording"),
              Rows{"|||"});
    store.repo->assign_recording_speaker(none, 1, std::nullopt);  // finds the recording of job ""
    EXPECT_EQ(store.raw().rows("SELECT local_cluster_id, speaker_id FROM recording_speaker"), Rows{"1|NULL"});
}

TEST(InputEdges, RecordingLengthThatIsNotANumberIsStoredAsZero) {
    StoreFixture store;
    const auto dialog = store.repo->create_dialog("d").id;
    // SQLite stores a NaN as NULL, so it has to be replaced before it is bound. Both lengths go
    // under the same job, which leaves a single row to read.
    for (const double length : {std::numeric_limits<double>::quiet_NaN(), -0.5}) {
        store.repo->record_media_diarization(dialog, "job", "/a.wav", "a.wav", length, "legacy", std::nullopt,
                                             {});
        EXPECT_EQ(store.raw().value("SELECT duration_seconds FROM media_recording"), "0.0");
    }
}

// The quality record is side information, so a bad byte in it may cost that character but not the
// utterance or its vector.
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
    // The stray byte has become U+FFFD, written as an ASCII escape, and the rest of the record is
    // unchanged.
    EXPECT_EQ(store.raw().value("SELECT quality_json FROM utterance_voiceprint WHERE utterance_id = " +
                                std::to_string(stored.id)),
              "{\"device\":\"mic\\ufffd\",\"speech_duration\":1.0}");
}

// Two counts of 2^63 - 1 add up to 2^64 - 2, which would wrap to -2 in 64 signed bits and make the
// cluster look as if it had almost no windows.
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

// NaN compares false with everything, so sorting by plain comparison would have no consistent
// order. Speakers with such a score still appear in the result, but after all those with a number.
TEST(InputEdges, ScoresThatAreNotNumbersRankLast) {
    StoreFixture store;
    // A stored vector so large that its cosine with an equally large query is inf / inf.
    core::Voiceprint huge(64, 0.0);
    // Its square, 1e400, is beyond the largest double of about 1.8e308, so the computed length of
    // the vector becomes infinite.
    huge[0] = 1e200;
    const auto overflowing = store.repo->create_speaker();
    const auto ordinary = store.repo->create_speaker();
    store.repo->rename_speaker(ordinary, "Анна");
    RawDb raw = store.raw();
    insert_speaker_voiceprint(raw, overflowing, huge);
    insert_speaker_voiceprint(raw, ordinary, handmade());
    // Many vectors, half of them overflowing: the best cosines are taken from the others.
    const auto mixed = store.repo->create_speaker();
    // Ten overflowing and ten ordinary vectors, alternating, so a NaN stands next to a number
    // wherever the list is cut.
    for (int i = 0; i < 20; ++i) insert_speaker_voiceprint(raw, mixed, i % 2 == 0 ? huge : handmade());
    const auto scores = store.repo->score_voiceprints_against_speakers({huge}, std::nullopt).at(0);
    ASSERT_EQ(scores.size(), 3u);
    EXPECT_EQ(scores[0].speaker_id, ordinary);
    // A finite product divided by an infinite length gives 0.0, which is an ordinary score and
    // ranks first here.
    EXPECT_EQ(scores[0].score, 0.0);
    EXPECT_EQ(scores[1].speaker_id, mixed);
    // With the other part at 0.0, a centroid of -1.0 moves the score by only -0.1.
    EXPECT_NEAR(scores[1].score, -0.1, 1e-12);  // centroid -1.0, best three cosines 0.0
    EXPECT_EQ(scores[2].speaker_id, overflowing);
    // NaN is not equal even to itself, so EXPECT_EQ could not check this.
    EXPECT_TRUE(std::isnan(scores[2].score));
}

// Ill-formed UTF-8: a stray continuation byte, a cut-off three-byte sequence, a byte never used.
const std::string BROKEN =
    "a\x80"
    "b\xe2\x82"
    "c\xff";
// One replacement character for each broken sequence: the cut-off pair e2 82 becomes one, not two.
const std::string REPAIRED =
    "a\uFFFD"
    "b\uFFFD"
    "c\uFFFD";

// Sends the same broken text through each kind of write used here, then checks both the returned
// objects and the rows in the file, since one could be repaired without the other.
TEST(InputEdges, TextsThatAreNotUtf8AreStoredRepaired) {
    StoreFixture store;
    const auto dialog = store.repo->create_dialog("d").id;
    auto result = remote_result(1.0, 2.0, BROKEN);
    result.device_name = BROKEN;
    result.language = BROKEN;
    const auto utterance = store.repo->insert(result, dialog);
    const auto summary = store.repo->insert_dialog_summary(dialog, BROKEN, BROKEN, BROKEN, BROKEN, 1);
    const auto speaker = store.repo->create_speaker();
    // Done before the assigned insert below, whose result carries this speaker's display name.
    store.repo->rename_speaker(speaker, BROKEN);
    const auto other = store.repo->create_dialog(BROKEN).id;
    const auto edited = store.repo->insert(self_result(3.0, 4.0), dialog);
    store.repo->update_utterance_text(edited.id, BROKEN);
    const auto batch =
        store.repo->insert_media_results({remote_result(5.0, 6.0, BROKEN)}, dialog, true, false);
    const auto assigned =
        store.repo->insert_assigned_result(remote_result(7.0, 8.0, BROKEN), dialog, speaker, false);
    store.repo->record_media_diarization(dialog, "job", "/a.wav", "a.wav", 1.0, BROKEN, BROKEN,
                                         {{0.0, 1.0, 1, true, BROKEN, BROKEN}});

    EXPECT_EQ(utterance.text, REPAIRED);
    EXPECT_EQ(utterance.device_name, REPAIRED);
    EXPECT_EQ(utterance.language, REPAIRED);
    EXPECT_EQ(batch.at(0).text, REPAIRED);
    EXPECT_EQ(assigned.text, REPAIRED);
    // This text was not part of the inserted result; it comes from the speaker renamed above.
    EXPECT_EQ(assigned.speaker_display_name, REPAIRED);
    EXPECT_EQ(summary.summary_text, REPAIRED);
    EXPECT_EQ(summary.model_name, REPAIRED);
    EXPECT_EQ(summary.model_label, REPAIRED);
    EXPECT_EQ(summary.prompt_version, REPAIRED);
    EXPECT_EQ(store.repo->rename_dialog(other, BROKEN).title, REPAIRED);
    // Every text in the file is valid UTF-8.
    RawDb raw = store.raw();
    for (const std::string query :
         {"SELECT text FROM utterances", "SELECT device_name FROM utterances WHERE device_name IS NOT NULL",
          "SELECT language FROM utterances WHERE language IS NOT NULL", "SELECT title FROM dialog",
          "SELECT display_name FROM speaker",
          "SELECT summary_text || model_name || model_label || "
          "prompt_version FROM dialog_summary",
          "SELECT diarization_backend || diarization_model_revision FROM media_recording",
          "SELECT backend || model_revision FROM speaker_activity"}) {
        SCOPED_TRACE(query);
        const auto values = raw.rows(query);
        // Without rows the loop below would check nothing and pass.
        EXPECT_FALSE(values.empty());
        for (const auto& value : values) EXPECT_TRUE(core::is_valid_utf8(value)) << value;
    }
}

// The limits are 100000 code points for an utterance and 1000000 for a summary, counted after the
// repair and not in bytes: 100000 stray bytes are accepted although they take 300000 bytes once
// repaired.
TEST(InputEdges, TextLimitsCountTheRepairedText) {
    StoreFixture store;
    const auto dialog = store.repo->create_dialog("d").id;
    const auto utterance = store.repo->insert(self_result(1.0, 2.0), dialog);
    const auto summary = store.repo->insert_dialog_summary(dialog, "m", "M", "v", "итог", 1);
    struct Case {
        const char* name;
        std::string text;
        std::size_t stored_code_points;  // 0: refused as too long
    };
    // In the cut-off cases one sequence and 99999 letters make exactly 100000 code points and are
    // stored, while two sequences and 99999 letters make 100001 and are refused.
    const std::vector<Case> cases = {
        // Each stray continuation byte becomes one replacement character.
        {"stray bytes at the limit", std::string(100000, '\x80'), 100000},
        {"stray bytes over the limit", std::string(100001, '\x80'), 0},
        // A cut-off sequence is one replacement character, not two or none.
        {"cut-off sequence at the limit", "\xe2\x82" + std::string(99999, 'a'), 100000},
        {"cut-off sequences over the limit", "\xe2\x82\xe2\x82" + std::string(99999, 'a'), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored_code_points == 0) {
            EXPECT_THROW(store.repo->update_utterance_text(utterance.id, c.text), std::invalid_argument);
            continue;
        }
        const auto edited = store.repo->update_utterance_text(utterance.id, c.text);
        EXPECT_TRUE(core::is_valid_utf8(edited.text));
        EXPECT_EQ(core::code_point_count(edited.text), c.stored_code_points);
        // The stored text is the whole repaired text, not one cut down to fit the limit.
        EXPECT_EQ(edited.text, core::repair_utf8(c.text));
    }
    // The summary limit counts the same way.
    EXPECT_THROW(store.repo->update_dialog_summary_text(summary.id, std::string(1000001, '\xff')),
                 std::invalid_argument);
    // Each 0xff byte becomes one character, so a million of them just fit, while the one more
    // tried above is refused.
    EXPECT_EQ(
        core::code_point_count(
            store.repo->update_dialog_summary_text(summary.id, std::string(1000000, '\xff')).summary_text),
        1000000u);
}

// Vectors of each kind with one value that is not a finite number.
std::vector<std::pair<const char*, core::Voiceprint>> non_finite_vectors(std::size_t dims) {
    // Each vector is valid except for one value in the middle, at index 32 of 64 or 128 of 256, so
    // looking at the first values alone would not find it.
    std::vector<std::pair<const char*, core::Voiceprint>> vectors;
    for (const auto& [name, value] : {std::pair{"NaN", std::numeric_limits<double>::quiet_NaN()},
                                      std::pair{"+inf", std::numeric_limits<double>::infinity()},
                                      std::pair{"-inf", -std::numeric_limits<double>::infinity()}}) {
        core::Voiceprint vector = with_cosine(dims, 0.9);
        vector[dims / 2] = value;
        vectors.emplace_back(name, vector);
    }
    return vectors;
}

TEST(InputEdges, VectorsWithValuesThatAreNotFiniteAreDroppedAndSeedNoSpeaker) {
    // Outside the loops, so it gathers the messages of all the stores created below.
    TestLog log;
    // Vectors of 64 values are the hand-made kind and those of 256 the neural kind, so each kind
    // takes its turn as the bad one.
    for (const std::size_t dims : {std::size_t{64}, std::size_t{256}}) {
        for (const auto& [name, bad] : non_finite_vectors(dims)) {
            SCOPED_TRACE(std::string(name) + " in " + std::to_string(dims) + " values");
            // A new store for each vector, so that the row counts below start from zero.
            StoreFixture store;
            const auto dialog = store.repo->create_dialog("d").id;
            auto only_bad = remote_result(1.0, 2.0, "только плохой вектор");
            (dims == 64 ? only_bad.speaker_voiceprint : only_bad.clustering_voiceprint) = bad;
            // The insert itself must succeed: the utterance is kept and only its vector is lost.
            const auto stored = store.repo->insert(only_bad, dialog);
            EXPECT_FALSE(stored.speaker_id.has_value());  // no vector left: no new speaker
            EXPECT_EQ(store.raw().count("speaker"), 0);
            EXPECT_EQ(store.raw().count("utterance_voiceprint"), 0);

            // Beside a good vector of the other kind, the good one is stored and learned.
            auto mixed = only_bad;
            mixed.started_at = 3.0;
            mixed.ended_at = 4.0;
            (dims == 64 ? mixed.clustering_voiceprint : mixed.speaker_voiceprint) =
                with_cosine(320 - dims, 0.9);
            // 320 - dims is the length of the other kind: 256 when the bad vector has 64 values,
            // and 64 when it has 256.
            const auto learned = store.repo->insert(mixed, dialog);
            ASSERT_TRUE(learned.speaker_id.has_value());
            // JSON has no NaN or infinity, and a writer may put null in their place, so the text
            // is searched for that.
            EXPECT_EQ(store.raw().value("SELECT COUNT(*) FROM utterance_voiceprint WHERE vector_json LIKE "
                                        "'%null%'"),
                      "0");
            // The speaker learned only from the good vector, so when the hand-made one is bad the
            // neural model is the only one listed.
            EXPECT_EQ(store.raw().rows("SELECT embedding_model FROM speaker_voiceprint"),
                      Rows{dims == 64 ? speakers::WESPEAKER_EMBEDDING_MODEL : speakers::EMBEDDING_MODEL});

            // Neither a plan nor a score takes such a vector.
            auto clustered = only_bad;
            clustered.local_cluster_id = 3;
            // Three members would be a cluster worth planning, but without one usable vector the
            // plan stays equal to an empty one.
            EXPECT_EQ(store.repo->plan_speaker_clusters({clustered, clustered, clustered}, dialog),
                      core::SpeakerClusterPlan{});
            // Gives the speaker a good vector of the same kind as the bad query. Without it the
            // empty score list could simply mean that there was nothing to compare with.
            store.voiceprint(*learned.speaker_id, with_cosine(dims, 0.9));
            // The result still has one list for the one query, so positions match the input, but
            // that list is empty.
            EXPECT_EQ(store.repo->score_voiceprints_against_speakers({bad}, dialog),
                      std::vector<std::vector<SpeakerScore>>{{}});
        }
    }
    EXPECT_NE(log.text().find("Dropped the hand-made voiceprint"), std::string::npos) << log.text();
}

// Written straight into the table, since an insert through the store would have dropped such a
// vector. This is the check on the reading side.
TEST(InputEdges, StoredVectorsWithValuesThatAreNotFiniteAreSkipped) {
    StoreFixture store;
    const auto speaker = store.repo->create_speaker();
    // "1e999" is valid JSON whose value is infinite.
    store.raw().exec(
        "INSERT INTO speaker_voiceprint (speaker_id, embedding_model, embedding_version, vector_json, "
        "created_at) VALUES (" +
        std::to_string(speaker) + ", 'local_mfcc_pitch', '2', '[1e999, 0.0]', 0)");
    // The query has the same two values' length as the stored vector, so a mere difference in size
    // does not explain the missing score.
    EXPECT_TRUE(store.repo->score_voiceprints_against_speakers({{1.0, 0.0}}).at(0).empty());
}

// The fallbacks go in order: a broken start takes the end, a broken end takes the start, and when
// both are broken they take the recognition time. A broken recognition time takes the end.
TEST(InputEdges, TimesThatAreNotFiniteOrTooFarApartAreFixedForTheirOwnResultOnly) {
    TestLog log;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The first three times are what goes in, the last three what must be stored.
    struct Case {
        const char* name;
        double started_at, ended_at, recognized_at;
        double stored_start, stored_end, stored_recognized;
    };
    // A signed 64-bit count ends near 9.2e18. From 70 to 1e16 seconds is about 1e19 milliseconds,
    // which is too many, and the distance between -1.7e308 and 1.7e308 already overflows to
    // infinity.
    const std::vector<Case> cases = {
        {"start not a number", nan, 20.0, 21.0, 20.0, 20.0, 21.0},
        {"end infinite", 30.0, inf, 31.0, 30.0, 30.0, 31.0},
        {"start and end broken", -inf, nan, 50.0, 50.0, 50.0, 50.0},
        {"recognition time broken", 60.0, 62.0, nan, 60.0, 62.0, 62.0},
        // Finite, but the length in milliseconds does not fit a whole number: the end gives way.
        {"end too far after the start", 70.0, 1e16, 71.0, 70.0, 70.0, 71.0},
        {"end too far before the start", 1e16, 80.0, 81.0, 1e16, 1e16, 81.0},
        {"start and end at opposite extremes", -1.7e308, 1.7e308, 91.0, -1.7e308, -1.7e308, 91.0},
    };
    StoreFixture store;
    const auto dialog = store.repo->create_dialog("d").id;
    // The sound result comes first, to show that its broken neighbours do not change it. It also
    // shifts the cases by one, hence the i + 1 below.
    std::vector<core::TranscriptionResult> batch = {remote_result(1.0, 3.0, "целый")};
    for (const auto& c : cases) {
        auto result = remote_result(c.started_at, c.ended_at, c.name);
        result.recognized_at = c.recognized_at;
        result.speaker_voiceprint = handmade(0.5, batch.size());
        // All the broken results share a cluster, so the code that handles clusters has to cope
        // with their times as well.
        result.local_cluster_id = 1;
        batch.push_back(result);
    }
    // Only the last result gets this; the probability must come back as absent, not as NaN.
    batch.back().language_probability = nan;
    const auto stored = store.repo->insert_media_results(batch, dialog);
    ASSERT_EQ(stored.size(), batch.size());
    EXPECT_EQ(stored[0].started_at, 1.0);
    EXPECT_EQ(stored[0].duration_ms, 2000);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stored[i + 1].text, c.name);
        EXPECT_EQ(stored[i + 1].started_at, c.stored_start);
        EXPECT_EQ(stored[i + 1].ended_at, c.stored_end);
        EXPECT_EQ(stored[i + 1].recognized_at, c.stored_recognized);
        // The length follows from the repaired times, not from those handed in: 60 to 62 gives
        // 2000, and the cases where one time replaced the other give 0.
        EXPECT_EQ(stored[i + 1].duration_ms,
                  static_cast<std::int64_t>((c.stored_end - c.stored_start) * 1000.0));
    }
    EXPECT_FALSE(stored.back().language_probability.has_value());
    // A single result too, with neither time nor recognition time usable: it lands at "now".
    auto lost = remote_result(nan, inf, "без времени");
    lost.recognized_at = nan;
    const auto single = store.repo->insert(lost, dialog);
    // Seconds since the Unix epoch. With no time of its own to fall back on, the result must have
    // taken its start from the clock.
    EXPECT_GT(single.started_at, 1.6e9);
    EXPECT_EQ(single.ended_at, single.started_at);
    // One message for each of the seven cases and one for the single result. The sound result logs
    // none, and the bad probability adds none of this kind.
    EXPECT_EQ(count_of(log.text(), "were not all finite numbers"), cases.size() + 1);
}

}  // namespace
}  // namespace tindrel::store::testing
