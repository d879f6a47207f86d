// Storing results, the stored vector and quality formats, and guarded text edits.

#include <gtest/gtest.h>

#include "core/text.h"
#include "store/store_test_support.h"

namespace tindrel::store::testing {
namespace {

// The utterance that starts last is inserted first, so insertion order and listing order differ.
// The other two share the start 10.0 and can be separated only by id.
TEST(Utterances, StoredFieldForFieldAndListedByStartThenId) {
    StoreFixture store;
    const auto dialog = store.repo->create_dialog("d");
    // Clearing the optional fields checks that absent values come back absent, not as empty
    // strings or zeros. The surrounding blanks in the text must survive, because storing a result
    // does not trim it, unlike a later text edit.
    auto late = self_result(20.0, 21.0, "  позже  ");
    late.allow_context_speaker_assignment = false;
    late.language.reset();
    late.language_probability.reset();
    late.device_name.reset();
    const auto first = store.repo->insert(late, dialog.id);
    const auto second = store.repo->insert(self_result(10.0, 10.0625, "раньше"), dialog.id);
    const auto third = store.repo->insert(self_result(10.0, 10.1875, "одновременно"), dialog.id);

    EXPECT_EQ(first.text, "  позже  ");  // stored unchanged
    EXPECT_EQ(first.source, core::Source::self);
    EXPECT_EQ(first.dialog_id, dialog.id);
    EXPECT_FALSE(first.language.has_value());
    EXPECT_FALSE(first.language_probability.has_value());
    EXPECT_FALSE(first.device_name.has_value());
    EXPECT_FALSE(first.speaker_id.has_value());
    EXPECT_EQ(first.revision, 1);
    // The helper sets the recognition time to the end time plus 0.5, here 21.0 + 0.5.
    EXPECT_EQ(first.recognized_at, 21.5);
    // The durations are 0.0625 s and 0.1875 s, which binary floating point holds exactly, so they
    // give true halves: 62.5 ms goes down to the even 62 and 187.5 ms goes up to the even 188.
    // Rounding halves up would give 63 for the first.
    EXPECT_EQ(second.duration_ms, 62);  // halves to even
    EXPECT_EQ(third.duration_ms, 188);
    EXPECT_EQ(second.language, "ru");
    EXPECT_EQ(second.device_name, "mic");

    const auto listed = store.repo->list_utterances(dialog.id);
    ASSERT_EQ(listed.size(), 3u);
    // Whole records are compared, so the record insert returns must match the one read back in
    // every field the comparison covers.
    EXPECT_EQ(listed[0], second);
    EXPECT_EQ(listed[1], third);
    EXPECT_EQ(listed[2], first);
    // Reads the column itself through the raw connection, to check that the cleared flag reached
    // the file as 0.
    EXPECT_EQ(store.raw().value("SELECT allow_context_speaker_assignment FROM utterances WHERE id = " +
                                std::to_string(first.id)),
              "0");
    // The third result was stored last, and its edit time is the one the dialog carries, although
    // it is listed second.
    EXPECT_EQ(store.repo->list_dialogs().front().updated_at, *listed[1].updated_at);
    EXPECT_THROW(store.repo->insert(self_result(1.0, 2.0), 12345), std::invalid_argument);
}

// Compares the stored JSON character by character, so a change in number formatting, key order or
// escaping breaks this test even if the values still parse the same.
TEST(Utterances, VectorsAndQualityKeepTheirStoredFormats) {
    StoreFixture store;
    const auto dialog = store.repo->create_dialog("d");
    auto result = remote_result(1.0, 3.5);
    // The values cover the edges of number formatting: 5e-05 is written with an exponent while
    // 0.0001 is not, and whole numbers keep their ".0".
    result.speaker_voiceprint = core::Voiceprint{0.0, 5e-05, 0.0001, -0.25, 1.0, 0.1, 123456.789};
    // Two values are enough here. The model name stored with a vector follows from the field it
    // came in, not from its length, in contrast to the insert_speaker_voiceprint helper.
    result.clustering_voiceprint = core::Voiceprint{1.0, 1e-07};
    result.local_cluster_id = 4;
    core::VoiceprintQuality quality = core::VoiceprintQuality::object();
    quality["speech_duration"] = 2.5;
    quality["merge_reason"] = "голос";
    quality["is_confident_voiceprint"] = false;
    quality["duration_ms"] = 2500;
    result.voiceprint_quality = quality;
    const auto stored = store.repo->insert(result, dialog.id);
    ASSERT_TRUE(stored.speaker_id.has_value());  // a new speaker, but the vector is not confirmed

    RawDb raw = store.raw();
    EXPECT_EQ(
        raw.rows(
            "SELECT embedding_model, embedding_version, vector_json, quality_json FROM utterance_voiceprint "
            "ORDER BY id"),
        (Rows{"local_mfcc_pitch|2|[0.0,5e-05,0.0001,-0.25,1.0,0.1,123456.789]|"
              "{\"speech_duration\":2.5,\"merge_reason\":\"\\u0433\\u043e\\u043b\\u043e\\u0441\","
              "\"is_confident_voiceprint\":false,\"duration_ms\":2500}",
              "wespeaker_voxceleb_resnet34_lm|1|[1.0,1e-07]|"
              "{\"speech_duration\":2.5,\"merge_reason\":\"\\u0433\\u043e\\u043b\\u043e\\u0441\","
              "\"is_confident_voiceprint\":false,\"duration_ms\":2500}"}));
    EXPECT_EQ(raw.count("speaker_voiceprint"), 0);  // "is_confident_voiceprint" false: nothing learned

    // Without a quality map the two-key fallback is stored; the confirmed vectors are learned.
    auto plain = remote_result(5.0, 6.0);
    plain.speaker_voiceprint = handmade();
    // Names the speaker created for the first result, so the learned row can be checked against a
    // known id.
    plain.assigned_speaker_id = *stored.speaker_id;
    const auto second = store.repo->insert(plain, dialog.id);
    // The fallback is built from the result itself: 6.0 - 5.0 seconds gives 1000 ms, and the
    // cluster id is null because none was set.
    EXPECT_EQ(raw.value("SELECT quality_json FROM utterance_voiceprint WHERE utterance_id = " +
                        std::to_string(second.id)),
              "{\"duration_ms\":1000,\"local_cluster_id\":null}");
    // Only one vector was given, so one row is learned, and it points back to the utterance it
    // came from. The first result must still have left nothing here.
    EXPECT_EQ(raw.rows("SELECT speaker_id, source_utterance_id FROM speaker_voiceprint"),
              Rows{std::to_string(*stored.speaker_id) + "|" + std::to_string(second.id)});
}

// Runs each entry through two consumers, cluster planning and speaker learning, which must agree
// on what counts as confirmed.
TEST(Utterances, AResultsConfidenceEntryCountsByItsTruthValue) {
    // The entry of a result in memory may come from any producer: no entry or null leaves the
    // vector confirmed, otherwise its truth value decides, both for what the speaker learns and
    // for whether a lone short cluster counts as a speaker of its own.
    const struct {
        // The entry is JSON text. Truth follows emptiness for strings, arrays and objects,
        // whatever they hold: "false" as a string and [false] count as true, while "", [] and {}
        // count as false. Numbers are false only when zero, so -2.5 is true.
        const char* entry;  // nullptr: no entry at all
        bool confirmed;
    } cases[] = {
        {nullptr, true}, {"null", true},    {"true", true}, {"false", false},    {"0", false},
        {"1", true},     {"0.0", false},    {"-2.5", true}, {"\"\"", false},     {"\"false\"", true},
        {"[]", false},   {"[false]", true}, {"{}", false},  {"{\"a\":0}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry ? c.entry : "no entry");
        core::VoiceprintQuality quality = core::VoiceprintQuality::object();
        quality["voiceprint_window_count"] = 1;
        // A nullptr leaves the key out altogether, while the text "null" stores the key with a
        // JSON null. Both must end up confirmed.
        if (c.entry) quality["is_confident_voiceprint"] = core::VoiceprintQuality::parse(c.entry);

        // A new store for each case keeps the voiceprint count at the end free of rows from
        // earlier cases.
        StoreFixture store;
        const auto dialog = store.repo->create_dialog("d");
        auto result = remote_result(1.0, 2.0);
        result.speaker_voiceprint = handmade();
        result.clustering_voiceprint = neural();
        result.local_cluster_id = 5;
        result.voiceprint_quality = quality;
        // One second of speech and one window: stable only through a confirmed vector.
        const auto plan = store.repo->plan_speaker_clusters({result}, std::nullopt, true);
        // The cluster is listed among the provisional ids exactly when its vector is confirmed.
        EXPECT_EQ(plan.provisional_cluster_ids.contains(5), c.confirmed);

        // The speaker is assigned only after planning, so the plan sees the cluster without one.
        // The insert then has a known speaker that can learn.
        result.assigned_speaker_id = store.repo->create_speaker();
        store.repo->insert(result, dialog.id);
        // A confirmed result teaches both of its vectors, the handmade and the neural one, hence
        // 2. An unconfirmed one teaches neither.
        EXPECT_EQ(store.raw().count("speaker_voiceprint"), c.confirmed ? 2 : 0);
    }
}

// Two tables are watched: the vectors kept per utterance and those learned per speaker. The source
// decides whether the first is written, and an assigned speaker decides whether the second is.
TEST(Utterances, SelfResultsKeepNoUtteranceVoiceprintButTheirSpeakerLearns) {
    StoreFixture store;
    const auto dialog = store.repo->create_dialog("d");
    const std::int64_t speaker = store.repo->create_speaker();
    auto result = self_result(1.0, 2.0);
    result.speaker_voiceprint = handmade();
    result.assigned_speaker_id = speaker;
    store.repo->insert(result, dialog.id);
    RawDb raw = store.raw();
    EXPECT_EQ(raw.count("utterance_voiceprint"), 0);
    EXPECT_EQ(raw.count("speaker_voiceprint"), 1);

    // A self result without an assigned speaker gets none; a remote one without a speaker still
    // keeps its utterance voiceprints.
    auto unassigned = self_result(3.0, 4.0);
    unassigned.speaker_voiceprint = handmade();
    EXPECT_FALSE(store.repo->insert(unassigned, dialog.id).speaker_id.has_value());
    auto remote = remote_result(5.0, 6.0);
    remote.speaker_voiceprint = handmade();
    // Passing no speaker here leaves the remote utterance without one, whereas insert gave a new
    // speaker to the remote result with a cluster id in the format test above.
    const auto stored = store.repo->insert_assigned_result(remote, dialog.id, std::nullopt, false);
    EXPECT_FALSE(stored.speaker_id.has_value());
    // The single row belongs to the remote result, since the two self results added none. The
    // speaker table stays at 1 because neither of the later results has a speaker to teach.
    EXPECT_EQ(raw.count("utterance_voiceprint"), 1);
    EXPECT_EQ(raw.count("speaker_voiceprint"), 1);
}

// The text is a std::string rather than a C string so that a case can hold a NUL in the middle.
struct EditCase {
    const char* name;
    std::string text;
    const char* error;  // nullptr: accepted
};

// The cases run in order against one utterance and pass no expected revision, so the final checks
// see the combined effect of all of them.
TEST(UtteranceEdits, TextIsNormalisedAndChecked) {
    StoreFixture store;
    const auto dialog = store.repo->create_dialog("d");
    const auto utterance = store.repo->insert(self_result(1.0, 2.0), dialog.id);
    // 99999 letters plus the two-byte one make 100000 code points but 100001 bytes. A limit
    // counted in bytes, or applied before the blanks are stripped, would wrongly refuse this text.
    std::string exact(100000 - 1, 'a');
    exact = "  я" + exact + "\n";  // 100000 code points after stripping, one of them two bytes
    const std::vector<EditCase> cases = {
        {"blank", " \t\n", "Utterance text cannot be empty."},
        {"nul", std::string("a\0b", 3), "Utterance text cannot contain NUL characters."},
        {"exact limit", exact, nullptr},
        {"one too many", std::string(100001, 'b'),
         "Utterance text is too long: maximum is 100000 characters."},
        {"stripped", "  новый текст \u2003", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const auto edited = store.repo->update_utterance_text(utterance.id, c.text);
            // Reached only when the edit was accepted, so it fails for a case that expected an
            // error. The catch block makes the opposite check.
            EXPECT_EQ(c.error, nullptr);
            EXPECT_EQ(edited.text, std::string(tindrel::core::strip_blanks(c.text)));
        } catch (const std::invalid_argument& error) {
            ASSERT_NE(c.error, nullptr) << error.what();
            EXPECT_STREQ(error.what(), c.error);
        }
    }
    // Of the five cases two are accepted, which takes the revision from 1 to 3. The last text also
    // ends in a Unicode space, U+2003, so stripping goes beyond ASCII blanks.
    EXPECT_EQ(store.repo->list_utterances(dialog.id).at(0).text, "новый текст");
    EXPECT_EQ(store.repo->list_utterances(dialog.id).at(0).revision, 3);
}

// Edits without an expected revision go through unconditionally, and the first two use that to
// bring the row to revision 3. After that the guarded calls are tried with a matching, a stale, an
// invalid and a pointless expectation.
TEST(UtteranceEdits, RevisionsConflictWithTheirExactMessage) {
    StoreFixture store;
    const auto dialog = store.repo->create_dialog("d");
    const auto utterance = store.repo->insert(self_result(1.0, 2.0), dialog.id);
    store.repo->update_utterance_text(utterance.id, "r2");
    store.repo->update_utterance_text(utterance.id, "r3");

    const auto edited = store.repo->update_utterance_text(utterance.id, "четыре", 3);
    EXPECT_EQ(edited.revision, 4);
    EXPECT_EQ(edited.text, "четыре");
    EXPECT_EQ(edited.started_at, utterance.started_at);
    EXPECT_EQ(edited.recognized_at, utterance.recognized_at);
    // The same expected revision 3 succeeded a moment ago and is stale now that the row is at 4.
    // The exception carries the numbers as fields too, so callers need not parse the message.
    try {
        store.repo->update_utterance_text(utterance.id, "снова", 3);
        ADD_FAILURE() << "no conflict";
    } catch (const RevisionConflictError& error) {
        EXPECT_EQ(error.resource, "Utterance");
        EXPECT_EQ(error.record_id, utterance.id);
        EXPECT_EQ(error.expected_revision, 3);
        EXPECT_EQ(error.actual_revision, 4);
        EXPECT_EQ(std::string(error.what()),
                  "Utterance " + std::to_string(utterance.id) + " revision conflict: expected 3, actual 4.");
    }
    // Built by hand to cover the wording for a row that no longer exists: an empty actual revision
    // is printed as "deleted".
    EXPECT_STREQ(RevisionConflictError("Dialog summary", 7, 2, std::nullopt).what(),
                 "Dialog summary 7 revision conflict: expected 2, actual deleted.");
    EXPECT_EQ(store.repo->list_utterances(dialog.id).at(0).text, "четыре");

    // Revisions start at 1, so 0 is reported as a bad argument and not as a conflict.
    try {
        store.repo->update_utterance_text(utterance.id, "x", 0);
        ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Expected revision must be at least 1.");
    }
    // An id that is not in the table is reported as missing even though an expected revision was
    // given.
    try {
        store.repo->update_utterance_text(424242, "x", 1);
        ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Utterance does not exist: 424242");
    }
}

// Edit times must keep rising even when the clock reads earlier than the stored time, and an edit
// may raise its dialog's time but not lower it. Storing a summary follows another rule and does
// set the dialog back.
TEST(UtteranceEdits, EditTimesAlwaysGrowAndNeverLowerTheDialog) {
    StoreFixture store;
    const auto dialog = store.repo->create_dialog("d");
    const auto utterance = store.repo->insert(self_result(1.0, 2.0), dialog.id);
    RawDb raw = store.raw();
    // A stored edit time in the future stands for a clock that went back.
    const double future = 4.0e9;
    raw.exec("UPDATE utterances SET updated_at = " + std::to_string(future) +
             " WHERE id = " + std::to_string(utterance.id));
    // The dialog is put ahead of the utterance, 5.0e9 against 4.0e9, so the edits below have a
    // later time that they must leave alone.
    raw.exec("UPDATE dialog SET updated_at = 5.0e9");
    const auto first = store.repo->update_utterance_text(utterance.id, "a");
    const auto second = store.repo->update_utterance_text(utterance.id, "b");
    // With the clock behind the stored time, the new time is the stored one plus a microsecond.
    // Near 4.0e9 neighbouring doubles are about half a microsecond apart, so that step is still
    // large enough to register.
    EXPECT_DOUBLE_EQ(*first.updated_at, future + 0.000001);
    EXPECT_GT(*second.updated_at, *first.updated_at);
    EXPECT_EQ(store.repo->list_dialogs().front().updated_at, 5.0e9);  // never lowered
    // With the dialog now far in the past, the next edit has to pull it up to its own time.
    raw.exec("UPDATE dialog SET updated_at = 1.0");
    const auto third = store.repo->update_utterance_text(utterance.id, "c");
    EXPECT_EQ(store.repo->list_dialogs().front().updated_at, *third.updated_at);  // raised
}

// The file is filled by the fixture script before the repository opens it, which is why
// StoreFixture, with its fresh file, is not used. The log capture starts first so that it covers
// the opening as well.
TEST(Utterances, RowsWithAnUnknownSourceAreShownAsRemoteLinesAndLoggedOnce) {
    TestLog log;
    tindrel::testing::TempDir dir;
    const auto path = dir / "transcripts.sqlite3";
    apply_fixture(path, "unknown_sources.sql");
    TranscriptRepository repo(path);
    const auto dialog = repo.list_dialogs().at(0).id;
    // The second pass must return the same lines without logging again: five of the seven rows
    // have an unknown source, so a message on each read would give 10 instead of 5.
    for (int pass = 0; pass < 2; ++pass) {
        const auto utterances = repo.list_utterances(dialog);
        std::vector<std::string> lines;
        for (const auto& utterance : utterances) {
            lines.push_back(std::string(core::to_text(utterance.source)) + ": " + utterance.text);
        }
        EXPECT_EQ(lines, (std::vector<std::string>{"self: моё", "remote: их", "remote: системное",
                                                   "remote: пустой источник", "remote: без источника",
                                                   "remote: заглавная", "remote: с переводом строки"}));
    }
    const std::string text = log.text();
    EXPECT_EQ(count_of(text, "has the unknown source"), 5u) << text;
    EXPECT_NE(text.find("Utterance 3 has the unknown source \"system\""), std::string::npos) << text;
    // The stored value is escaped: it cannot start a log line of its own.
    EXPECT_NE(text.find("\"line\\nbreak\""), std::string::npos) << text;
    EXPECT_EQ(text.find("line\nbreak"), std::string::npos) << text;
}

}  // namespace
}  // namespace tindrel::store::testing
