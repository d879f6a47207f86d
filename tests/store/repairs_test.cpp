// Repairs: duplicate default-named speakers, speakerless speech, and dialog finalisation.

#include <gtest/gtest.h>

#include "speakers/voiceprint.h"
#include "store/store_test_support.h"

namespace tindrel::store::testing {
namespace {

using core::VoiceprintQuality;

struct RepairStore : StoreFixture {
    std::int64_t dialog = repo->create_dialog("созвон").id;

    // A speaker owning one vector of each kind and `utterances` remote utterances of another dialog.
    std::int64_t duplicate_candidate(double handmade_cosine, double neural_cosine, int utterances,
                                     std::size_t plane) {
        const std::int64_t id = repo->create_speaker();
        voiceprint(id, handmade(handmade_cosine, plane));
        voiceprint(id, neural(neural_cosine, plane));
        remote_utterance_rows(id, dialog, utterances);
        return id;
    }
    // A new speaker with a name of the user's (so it is stable and never merged by the repair).
    std::int64_t named(const std::string& name) {
        const std::int64_t id = repo->create_speaker();
        repo->rename_speaker(id, name);
        return id;
    }
    Rows links() { return raw().rows("SELECT id, canonical_speaker_id FROM speaker ORDER BY id"); }

    // A remote utterance from `start` to `end`, with a speaker or without; with a hand-made
    // utterance voiceprint when given.
    std::int64_t utterance(double start, double end, std::optional<std::int64_t> speaker,
                           std::optional<core::Voiceprint> vector = std::nullopt,
                           std::optional<VoiceprintQuality> quality = std::nullopt,
                           bool allow_context = true) {
        auto result = remote_result(start, end);
        result.speaker_voiceprint = std::move(vector);
        result.voiceprint_quality = std::move(quality);
        result.allow_context_speaker_assignment = allow_context;
        return repo->insert_assigned_result(result, dialog, speaker, false).id;
    }
    std::optional<std::int64_t> speaker_of(std::int64_t utterance_id) {
        for (const auto& utterance : repo->list_utterances(dialog)) {
            if (utterance.id == utterance_id) return utterance.speaker_id;
        }
        return std::nullopt;
    }
};

VoiceprintQuality confident(bool value) {
    VoiceprintQuality quality = VoiceprintQuality::object();
    quality["is_confident_voiceprint"] = value;
    return quality;
}

TEST(DuplicateRepair, MergesDefaultNamedSpeakersThatAgreeInBothKinds) {
    // Vectors at +a/2 and -a/2 from one axis have cosine cos(a): 0.995 hand-made, 0.90 neural.
    const double h = std::acos(0.995) / 2;
    const double n = std::acos(0.90) / 2;
    RepairStore store;
    const auto fewer = store.repo->create_speaker();
    store.repo->create_speaker();  // an unrelated speaker without vectors
    const auto more = store.repo->create_speaker();
    store.voiceprint(fewer, at_angle(64, h));
    store.voiceprint(fewer, at_angle(256, n));
    store.voiceprint(more, at_angle(64, -h));
    store.voiceprint(more, at_angle(256, -n));
    ASSERT_NEAR(speakers::cosine_similarity(at_angle(64, h), at_angle(64, -h)), 0.995, 1e-12);
    store.utterance(0.0, 1.0, fewer);
    store.utterance(2.0, 3.0, more);
    store.utterance(4.0, 5.0, more);
    EXPECT_EQ(store.repo->finalize_dialog_speakers(store.dialog), 1);
    EXPECT_EQ(store.links(), (Rows{"1|3", "3|NULL"}));  // the unrelated orphan is cleaned up
    for (const auto& utterance : store.repo->list_utterances(store.dialog))
        EXPECT_EQ(utterance.speaker_id, more);
}

TEST(DuplicateRepair, UserNamesAndMissingNeuralVectorsKeepSpeakersApart) {
    RepairStore named;
    named.duplicate_candidate(0.9999, 0.999, 1, 1);
    const auto renamed = named.duplicate_candidate(0.9999, 0.999, 1, 2);
    named.repo->rename_speaker(renamed, "Анна");
    EXPECT_EQ(named.repo->finalize_dialog_speakers(named.dialog), 0);

    RepairStore handmade_only;
    for (int i = 0; i < 2; ++i) {
        const auto id = handmade_only.repo->create_speaker();
        handmade_only.voiceprint(id, handmade());
        handmade_only.utterance(i * 10.0, i * 10.0 + 5.0, id);
    }
    EXPECT_EQ(handmade_only.repo->finalize_dialog_speakers(handmade_only.dialog), 0);

    RepairStore neural_disagrees;
    neural_disagrees.duplicate_candidate(1.0, 1.0, 1, 1);
    neural_disagrees.duplicate_candidate(1.0, 0.8, 1, 2);  // neural cosine 0.8 < 0.88
    EXPECT_EQ(neural_disagrees.repo->finalize_dialog_speakers(neural_disagrees.dialog), 0);
}

TEST(DuplicateRepair, EverySubProfileMustAgree) {
    RepairStore store;
    const auto a = store.duplicate_candidate(1.0, 1.0, 3, 1);
    const auto b = store.duplicate_candidate(1.0, 1.0, 1, 1);
    // A merged member of b whose own hand-made vectors point elsewhere: b's centroid still agrees
    // with a's, but that sub-profile does not.
    const auto odd = store.repo->create_speaker();
    store.voiceprint(odd, handmade(0.7, 3));
    store.repo->merge_speakers({odd}, b);
    const auto before = store.links();
    EXPECT_EQ(store.repo->finalize_dialog_speakers(store.dialog), 0);
    EXPECT_EQ(store.links(), before);
    EXPECT_EQ(store.repo->resolve_canonical_speaker_id(a), a);
}

TEST(DuplicateRepair, CommunityRecordingSeparatesAPairAndTheNextPairIsTried) {
    RepairStore store;
    const auto a = store.duplicate_candidate(1.0, 1.0, 5, 1);
    const auto b = store.duplicate_candidate(1.0, 1.0, 1, 1);      // identical to a: best pair
    const auto c = store.duplicate_candidate(0.9999, 0.99, 1, 2);  // slightly off: next pair
    RawDb raw = store.raw();
    raw.exec(
        "INSERT INTO media_recording (dialog_id, job_id, media_path, relative_path, duration_seconds, "
        "diarization_backend, created_at) VALUES (1, 'job', '/x', 'x', 1, 'pyannote-community-1', 0)");
    raw.exec("INSERT INTO recording_speaker VALUES (1, 1, " + std::to_string(a) + "), (1, 2, " +
             std::to_string(b) + ")");
    EXPECT_EQ(store.repo->finalize_dialog_speakers(store.dialog), 1);
    // a and b stay apart; c joins a (the pair a-c sorts before b-c on the left root); b, still
    // separated from a's group by the recording, is left alone.
    EXPECT_EQ(raw.value("SELECT canonical_speaker_id FROM speaker WHERE id = " + std::to_string(c)),
              std::to_string(a));
    EXPECT_EQ(raw.value("SELECT canonical_speaker_id FROM speaker WHERE id = " + std::to_string(b)), "NULL");
}

TEST(DuplicateRepair, ThreeIdenticalSpeakersEndAsOneGroupAfterTwoMerges) {
    RepairStore store;
    const auto a = store.duplicate_candidate(1.0, 1.0, 1, 1);
    store.duplicate_candidate(1.0, 1.0, 1, 1);
    store.duplicate_candidate(1.0, 1.0, 1, 1);
    EXPECT_EQ(store.repo->finalize_dialog_speakers(store.dialog), 2);
    for (const auto& speaker : store.repo->list_speakers()) {
        EXPECT_EQ(speaker.canonical_speaker_id.value_or(speaker.id), a);
    }
    // The same repair runs at every start and now finds nothing.
    const auto links = store.links();
    store.reopen();
    EXPECT_EQ(store.links(), links);
}

TEST(DuplicateRepair, RunsAtStartUp) {
    RepairStore store;
    store.duplicate_candidate(1.0, 1.0, 1, 1);
    store.duplicate_candidate(1.0, 1.0, 2, 1);
    store.reopen();
    EXPECT_EQ(store.links(), (Rows{"1|2", "2|NULL"}));
}

TEST(ShortAssignment, GivesShortSpeechThePreviousSpeakerUnlessTheNextOneDiffers) {
    struct Case {
        const char* name;
        double next_gap;       // gap between the short utterance's end and B's start
        double length;         // of the short utterance
        bool with_voiceprint;  // the short utterance owns a hand-made utterance voiceprint
        bool allow_context;
        bool gets_a;
    };
    const std::vector<Case> cases = {
        {"B right after", 1.5, 2.0, false, true, false},
        {"B far enough", 3.0, 2.0, false, true, true},
        {"too long", 3.0, 3.5, false, true, false},
        {"exactly 3 s long", 3.0, 3.0, false, true, true},
        {"B exactly 2 s after", 2.0, 2.0, false, true, false},
        {"B just over 2 s after", 2.25, 2.0, false, true, true},
        {"owns a voiceprint", 3.0, 2.0, true, true, false},
        {"context not allowed", 3.0, 2.0, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RepairStore store;
        const auto a = store.named("A");
        const auto b = store.named("B");
        store.utterance(0.0, 5.0, a);
        const auto short_one =
            store.utterance(6.0, 6.0 + c.length, std::nullopt,
                            c.with_voiceprint ? std::optional(handmade(0.1, 9)) : std::nullopt, std::nullopt,
                            c.allow_context);
        // B speaks 5 s, as long as A, so the context vote of the residual pass stays undecided.
        const double b_start = 6.0 + c.length + c.next_gap;
        store.utterance(b_start, b_start + 5.0, b);
        store.repo->finalize_dialog_speakers(store.dialog);
        EXPECT_EQ(store.speaker_of(short_one), c.gets_a ? std::optional(a) : std::nullopt);
    }
}

TEST(ShortAssignment, PreviousSpeakerMustBeClose) {
    for (const double start : {7.0, 7.5}) {
        SCOPED_TRACE(start);
        RepairStore store;
        const auto a = store.named("A");
        const auto b = store.named("B");
        store.utterance(0.0, 5.0, a);
        const auto short_one = store.utterance(start, start + 0.5, std::nullopt);
        store.utterance(12.0, 17.0, b);  // 5 s each inside the widened span: no context winner
        store.repo->finalize_dialog_speakers(store.dialog);
        EXPECT_EQ(store.speaker_of(short_one), start == 7.0 ? std::optional(a) : std::nullopt);
    }
}

TEST(ResidualAssignment, VoiceprintMatchNeedsConfidenceOrAStrongerScore) {
    struct Case {
        const char* name;
        std::optional<bool> is_confident;
        double cosine;
        bool assigned;
    };
    const std::vector<Case> cases = {
        {"confident 0.97 against a dialog speaker", true, 0.97, true},
        {"not confident 0.98", false, 0.98, false},
        {"not confident 0.99", false, 0.99, true},
        {"no confidence entry 0.98", std::nullopt, 0.98, false},
        {"confident 0.95", true, 0.95, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RepairStore store;
        const auto a = store.named("A");
        store.voiceprint(a, handmade());
        store.utterance(0.0, 20.0, a);  // A speaks in the dialog: tier 0
        const auto unknown =
            store.utterance(100.0, 110.0, std::nullopt, handmade(c.cosine),
                            c.is_confident ? std::optional(confident(*c.is_confident)) : std::nullopt);
        const int changes = store.repo->finalize_dialog_speakers(store.dialog);
        EXPECT_EQ(store.speaker_of(unknown), c.assigned ? std::optional(a) : std::nullopt);
        EXPECT_EQ(changes, c.assigned ? 1 : 0);
        // A voiceprint match teaches the speaker the vector, unless it was marked not confident.
        const bool learned = c.assigned && c.is_confident.value_or(true);
        EXPECT_EQ(store.raw().value("SELECT COUNT(*) FROM speaker_voiceprint WHERE source_utterance_id = " +
                                    std::to_string(unknown)),
                  learned ? "1" : "0");
    }
}

TEST(ResidualAssignment, StoredQualityOfOlderShapesIsReadLeniently) {
    // Rows written by earlier versions, or by hand: only a JSON boolean says how confident the
    // vector is; anything else reads as no entry, which a 0.97 match does not satisfy.
    const struct {
        const char* quality_json;
        bool assigned;
    } cases[] = {
        {R"({"duration_ms":10000,"local_cluster_id":null})", false},          // the two-key form
        {R"({"source": "speaker_voiceprint_migration"})", false},             // the migration marker
        {R"({"duration_ms":"10000","is_confident_voiceprint":true})", true},  // before the newer keys
        {R"({"is_confident_voiceprint":"true","voiceprint_window_count":2.5})", false},
        {R"({"is_confident_voiceprint":1})", false},
        {"{not json", false},
        {"[true]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quality_json);
        RepairStore store;
        const auto a = store.named("A");
        store.voiceprint(a, handmade());
        store.utterance(0.0, 20.0, a);
        const auto unknown = store.utterance(100.0, 110.0, std::nullopt, handmade(0.97), confident(true));
        RawDb raw = store.raw();
        std::string quoted;
        for (const char ch : std::string(c.quality_json))
            quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
        raw.exec("UPDATE utterance_voiceprint SET quality_json = '" + quoted +
                 "' WHERE utterance_id = " + std::to_string(unknown));
        store.repo->finalize_dialog_speakers(store.dialog);
        EXPECT_EQ(store.speaker_of(unknown), c.assigned ? std::optional(a) : std::nullopt);
    }
}

TEST(ResidualAssignment, AVectorSourceIsLearnedOncePerSpeakerAndKind) {
    RepairStore store;
    const auto a = store.named("A");
    store.utterance(0.0, 20.0, a, handmade());
    // An utterance whose vector A already learned, whose speaker was later cleared.
    const auto cleared = store.utterance(100.0, 110.0, a, handmade(0.99), confident(true));
    store.raw().exec("UPDATE utterances SET speaker_id = NULL WHERE id = " + std::to_string(cleared));
    EXPECT_EQ(store.repo->finalize_dialog_speakers(store.dialog), 1);
    EXPECT_EQ(store.speaker_of(cleared), a);
    EXPECT_EQ(store.raw().value("SELECT COUNT(*) FROM speaker_voiceprint WHERE source_utterance_id = " +
                                std::to_string(cleared)),
              "1");
}

TEST(ResidualAssignment, ConfidentStrongMatchOutsideTheDialog) {
    RepairStore store;
    const auto other = store.repo->create_dialog("другой").id;
    const auto a = store.named("A");  // named: stable
    store.voiceprint(a, handmade());
    auto elsewhere = remote_result(0.0, 1.0);
    store.repo->insert_assigned_result(elsewhere, other, a, false);
    const auto unknown = store.utterance(100.0, 110.0, std::nullopt, handmade(0.995), confident(true));
    EXPECT_EQ(store.repo->finalize_dialog_speakers(store.dialog), 1);
    EXPECT_EQ(store.speaker_of(unknown), a);
}

TEST(ResidualAssignment, ContextVoteNeedsADominantSpeaker) {
    struct Case {
        const char* name;
        double a_seconds;
        double b_seconds;
        bool gets_a;
    };
    for (const Case c : {Case{"8 s against 2 s", 8.0, 2.0, true}, Case{"5 s each", 5.0, 5.0, false},
                         Case{"6 s against 4 s: exactly the dominance share", 6.0, 4.0, true},
                         Case{"5.5 s against 4.5 s", 5.5, 4.5, false},
                         Case{"only A", 4.0, 0.0, true}}) {
        SCOPED_TRACE(c.name);
        RepairStore store;
        const auto a = store.named("A");
        const auto b = store.named("B");
        // The unknown utterance runs 50-54; widened it spans 40-64.
        if (c.a_seconds > 0) store.utterance(40.0 - 30.0, 40.0 + c.a_seconds, a);
        if (c.b_seconds > 0) store.utterance(64.0 - c.b_seconds, 64.0 + 30.0, b);
        const auto unknown = store.utterance(50.0, 54.0, std::nullopt);
        store.repo->finalize_dialog_speakers(store.dialog);
        EXPECT_EQ(store.speaker_of(unknown), c.gets_a ? std::optional(a) : std::nullopt);
    }
}

TEST(Finalize, NothingToDoReturnsZeroButStillCleansOrphans) {
    RepairStore store;
    store.utterance(0.0, 1.0, std::nullopt);  // no speaker anywhere: nothing to vote with
    store.repo->create_speaker();             // an orphaned default-named speaker
    store.raw().exec("UPDATE dialog SET updated_at = 123.0");
    EXPECT_EQ(store.repo->finalize_dialog_speakers(store.dialog), 0);
    EXPECT_EQ(store.repo->list_dialogs().front().updated_at, 123.0);
    EXPECT_TRUE(store.repo->list_speakers().empty());
    EXPECT_THROW(store.repo->finalize_dialog_speakers(999), std::invalid_argument);
}

TEST(Finalize, ChangesMoveTheDialogTime) {
    RepairStore store;
    const auto a = store.named("A");
    store.utterance(0.0, 5.0, a);
    const auto unknown = store.utterance(5.5, 6.0, std::nullopt);
    store.raw().exec("UPDATE dialog SET updated_at = 123.0");
    EXPECT_EQ(store.repo->finalize_dialog_speakers(store.dialog), 1);
    EXPECT_EQ(store.speaker_of(unknown), a);
    EXPECT_GT(store.repo->list_dialogs().front().updated_at, 123.0);
}

TEST(MediaResultRepairs, ReturnedRecordsShowTheRepairedSpeakers) {
    RepairStore store;
    const auto a = store.named("A");
    store.utterance(0.0, 5.0, a);
    const auto stored = store.repo->insert_media_results({remote_result(5.5, 6.5)}, store.dialog);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].speaker_id, a);
    const auto unrepaired =
        store.repo->insert_media_results({remote_result(7.0, 7.5)}, store.dialog, true, false);
    EXPECT_FALSE(unrepaired[0].speaker_id.has_value());
}

}  // namespace
}  // namespace tindrel::store::testing
