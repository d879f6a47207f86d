// The database file after a start: schema, metadata, and the migrations of older databases.

#include <gtest/gtest.h>

#include "store/store_test_support.h"

namespace tindrel::store::testing {
namespace {

// Opens the store on a temporary database file and checks what a start leaves there, reading
// tables, indexes and rows through a separate raw connection. The first group starts from no file;
// the second mostly loads an older layout from an SQL fixture and then constructs
// TranscriptRepository, whose constructor runs the migrations. Tests for repeated starts take a
// snapshot, start again and compare. The two shared name lists are in creation order, so a new
// table or index has to be added at the place where the schema creates it.
const Rows TABLES = {"app_metadata", "speaker",         "speaker_voiceprint", "utterance_voiceprint",
                     "dialog",       "media_recording", "speaker_activity",   "recording_speaker",
                     "utterances",   "dialog_summary"};

// Also in creation order. The fresh-file test compares names and order, while the test over the
// older databases uses just the count.
const Rows INDEXES = {"idx_utterances_dialog_started_at",
                      "idx_utterances_started_at",
                      "idx_utterances_speaker_id",
                      "idx_speaker_voiceprint_speaker_id",
                      "idx_speaker_voiceprint_model_version_speaker",
                      "idx_utterance_voiceprint_unique",
                      "idx_utterance_voiceprint_utterance_id",
                      "idx_dialog_summary_dialog_created",
                      "idx_media_recording_dialog_created",
                      "idx_speaker_activity_recording_time",
                      "idx_recording_speaker_speaker"};

// Everything of a file that a start could change, for before/after comparisons.
Rows snapshot(RawDb& raw) {
    Rows all;
    for (const std::string& table : TABLES) {
        // The first two columns settle the order in each table, even in recording_speaker, whose
        // key is the pair of its first two columns. Without a fixed order two equal files could
        // compare as different.
        for (auto& row : raw.rows("SELECT * FROM " + table + " ORDER BY 1, 2"))
            all.push_back(table + ":" + row);
    }
    // AUTOINCREMENT counters stay raised after their rows are deleted, so a start that inserts a
    // row and removes it again still shows up here.
    for (auto& row : raw.rows("SELECT name, seq FROM sqlite_sequence ORDER BY name"))
        all.push_back("seq:" + row);
    for (auto& row : raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name")) all.push_back(row);
    return all;
}

TEST(Schema, FreshFileHasTablesIndexesAndMetadataInOrder) {
    StoreFixture store;
    EXPECT_TRUE(std::filesystem::is_regular_file(store.path));  // the parent folder was created
    RawDb raw = store.raw();
    // Rows of sqlite_master get rising rowids, which gives the creation order. SQLite adds
    // sqlite_sequence by itself with the first AUTOINCREMENT table, so it is left out.
    EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' "
                       "ORDER BY rowid"),
              TABLES);
    // The name pattern leaves out the sqlite_autoindex entries that SQLite makes for UNIQUE
    // constraints and some primary keys.
    EXPECT_EQ(
        raw.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY rowid"),
        INDEXES);
    EXPECT_EQ(raw.rows("SELECT key, value FROM app_metadata"), Rows{"voiceprint_schema_version|2"});
    // WAL mode is recorded in the database file, so this second connection sees what the store has
    // set.
    EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(raw.count("dialog"), 0);
    EXPECT_EQ(raw.count("speaker"), 0);
    EXPECT_EQ(
        raw.value(
            "SELECT sql LIKE '%UNIQUE%' FROM sqlite_master WHERE name = 'idx_utterance_voiceprint_unique'"),
        "1");
    // This order holds for a fresh file. In a migrated one dialog_id and the other added columns
    // come after the older ones, so a statement that reads by position cannot serve both.
    EXPECT_EQ(raw.rows("SELECT name FROM pragma_table_info('utterances') ORDER BY cid"),
              (Rows{"id", "source", "dialog_id", "device_name", "speaker_id", "started_at", "ended_at",
                    "recognized_at", "language", "language_probability", "text", "duration_ms",
                    "allow_context_speaker_assignment", "revision", "updated_at"}));
}

TEST(Schema, EveryColumnHasItsTypeConstraintsAndReferences) {
    StoreFixture store;
    RawDb raw = store.raw();
    // name|type|notnull|default|primary key position, in column order.
    const std::vector<std::pair<std::string, Rows>> columns = {
        {"app_metadata", {"key|TEXT|0|NULL|1", "value|TEXT|1|NULL|0", "updated_at|REAL|1|NULL|0"}},
        {"speaker",
         {"id|INTEGER|0|NULL|1", "display_name|TEXT|1|NULL|0", "canonical_speaker_id|INTEGER|0|NULL|0",
          "created_at|REAL|1|NULL|0", "updated_at|REAL|1|NULL|0"}},
        {"speaker_voiceprint",
         {"id|INTEGER|0|NULL|1", "speaker_id|INTEGER|1|NULL|0", "embedding_model|TEXT|1|NULL|0",
          "embedding_version|TEXT|1|NULL|0", "vector_json|TEXT|1|NULL|0",
          "source_utterance_id|INTEGER|0|NULL|0", "created_at|REAL|1|NULL|0"}},
        {"utterance_voiceprint",
         {"id|INTEGER|0|NULL|1", "utterance_id|INTEGER|1|NULL|0", "embedding_model|TEXT|1|NULL|0",
          "embedding_version|TEXT|1|NULL|0", "vector_json|TEXT|1|NULL|0", "quality_json|TEXT|0|NULL|0",
          "created_at|REAL|1|NULL|0"}},
        {"dialog",
         {"id|INTEGER|0|NULL|1", "title|TEXT|1|NULL|0", "created_at|REAL|1|NULL|0",
          "updated_at|REAL|1|NULL|0"}},
        {"media_recording",
         {"id|INTEGER|0|NULL|1", "dialog_id|INTEGER|1|NULL|0", "job_id|TEXT|1|NULL|0",
          "media_path|TEXT|1|NULL|0", "relative_path|TEXT|1|NULL|0", "duration_seconds|REAL|1|NULL|0",
          "diarization_backend|TEXT|1|NULL|0", "diarization_model_revision|TEXT|0|NULL|0",
          "created_at|REAL|1|NULL|0"}},
        {"speaker_activity",
         {"id|INTEGER|0|NULL|1", "recording_id|INTEGER|1|NULL|0", "local_cluster_id|INTEGER|1|NULL|0",
          "started_at|REAL|1|NULL|0", "ended_at|REAL|1|NULL|0", "is_exclusive|INTEGER|1|NULL|0",
          "backend|TEXT|1|NULL|0", "model_revision|TEXT|1|NULL|0"}},
        {"recording_speaker",
         {"recording_id|INTEGER|1|NULL|1", "local_cluster_id|INTEGER|1|NULL|2", "speaker_id|INTEGER|0|NULL|0"}},
        {"utterances",
         {"id|INTEGER|0|NULL|1", "source|TEXT|1|NULL|0", "dialog_id|INTEGER|0|NULL|0",
          "device_name|TEXT|0|NULL|0", "speaker_id|INTEGER|0|NULL|0", "started_at|REAL|1|NULL|0",
          "ended_at|REAL|1|NULL|0", "recognized_at|REAL|1|NULL|0", "language|TEXT|0|NULL|0",
          "language_probability|REAL|0|NULL|0", "text|TEXT|1|NULL|0", "duration_ms|INTEGER|1|NULL|0",
          "allow_context_speaker_assignment|INTEGER|1|1|0", "revision|INTEGER|1|1|0",
          "updated_at|REAL|1|0|0"}},
        {"dialog_summary",
         {"id|INTEGER|0|NULL|1", "dialog_id|INTEGER|1|NULL|0", "model_name|TEXT|1|NULL|0",
          "model_label|TEXT|1|NULL|0", "prompt_version|TEXT|1|NULL|0", "summary_text|TEXT|1|NULL|0",
          "source_utterance_count|INTEGER|1|NULL|0", "created_at|REAL|1|NULL|0",
          "completed_at|REAL|1|NULL|0", "revision|INTEGER|1|1|0", "updated_at|REAL|1|0|0"}},
    };
    for (const auto& [table, expected] : columns) {
        SCOPED_TRACE(table);
        // For example, revision|INTEGER|1|1|0 is a NOT NULL integer with default 1 outside the
        // primary key. The last number is a position counted from 1, so the two key columns of
        // recording_speaker show 1 and 2.
        EXPECT_EQ(raw.rows("SELECT name, type, \"notnull\", COALESCE(dflt_value, 'NULL'), pk FROM "
                           "pragma_table_info('" +
                           table + "') ORDER BY cid"),
                  expected);
    }
    // from|parent table|parent column|on delete, per table with references.
    const std::vector<std::pair<std::string, Rows>> references = {
        {"speaker", {"canonical_speaker_id|speaker|id|NO ACTION"}},
        {"speaker_voiceprint",
         {"source_utterance_id|utterances|id|NO ACTION", "speaker_id|speaker|id|NO ACTION"}},
        {"utterance_voiceprint", {"utterance_id|utterances|id|NO ACTION"}},
        {"media_recording", {"dialog_id|dialog|id|CASCADE"}},
        {"speaker_activity", {"recording_id|media_recording|id|CASCADE"}},
        {"recording_speaker", {"speaker_id|speaker|id|SET NULL", "recording_id|media_recording|id|CASCADE"}},
        {"utterances", {"speaker_id|speaker|id|NO ACTION", "dialog_id|dialog|id|NO ACTION"}},
        {"dialog_summary", {"dialog_id|dialog|id|CASCADE"}},
    };
    for (const auto& [table, expected] : references) {
        SCOPED_TRACE(table);
        // SQLite numbers the references of a table from the last declared to the first, which is
        // why source_utterance_id comes before speaker_id. Reordering them in the schema changes
        // the expected rows. The column names are SQL keywords and need their quotes.
        EXPECT_EQ(raw.rows("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('" +
                           table + "') ORDER BY id"),
                  expected);
    }
    // Indexes without SQL text are the ones SQLite made itself. An INTEGER PRIMARY KEY needs none,
    // so the single entry has to come from the UNIQUE constraint.
    EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'media_recording' "
                       "AND sql IS NULL"),
              Rows{"sqlite_autoindex_media_recording_1"});  // job_id UNIQUE
    // Index columns (descending ones marked), and which indexes are unique.
    const std::vector<std::pair<std::string, std::string>> index_columns = {
        {"idx_utterances_dialog_started_at", "dialog_id,started_at,id"},
        {"idx_utterances_started_at", "started_at,id"},
        {"idx_utterances_speaker_id", "speaker_id"},
        {"idx_speaker_voiceprint_speaker_id", "speaker_id"},
        {"idx_speaker_voiceprint_model_version_speaker", "embedding_model,embedding_version,speaker_id"},
        {"idx_utterance_voiceprint_unique", "utterance_id,embedding_model,embedding_version"},
        {"idx_utterance_voiceprint_utterance_id", "utterance_id"},
        {"idx_dialog_summary_dialog_created", "dialog_id,created_at DESC,id DESC"},
        {"idx_media_recording_dialog_created", "dialog_id,created_at,id"},
        {"idx_speaker_activity_recording_time", "recording_id,is_exclusive,started_at,id"},
        {"idx_recording_speaker_speaker", "speaker_id"},
    };
    for (const auto& [index, expected] : index_columns) {
        SCOPED_TRACE(index);
        EXPECT_EQ(raw.value("SELECT group_concat(name || CASE WHEN \"desc\" THEN ' DESC' ELSE '' END, ',') "
                            "FROM (SELECT name, \"desc\" FROM pragma_index_xinfo('" +
                            index + "') WHERE key ORDER BY seqno)"),
                  expected);
    }
    EXPECT_EQ(raw.rows("SELECT name FROM pragma_index_list('utterance_voiceprint') WHERE \"unique\" ORDER BY "
                       "name"),
              Rows{"idx_utterance_voiceprint_unique"});
    // The CHECK constraints of a fresh file.
    raw.exec("INSERT INTO dialog (title, created_at, updated_at) VALUES ('d', 0, 0)");
    // With dialog 1 and recording 1 in place, a refused insert below cannot be put down to a
    // missing parent row.
    raw.exec("INSERT INTO media_recording (dialog_id, job_id, media_path, relative_path, duration_seconds, "
             "diarization_backend, created_at) VALUES (1, 'j', '', '', 0, '', 0)");
    // Each statement fills the NOT NULL columns and breaks one rule: an unknown source, revision 0
    // of an utterance, revision 0 of a summary, and an is_exclusive of 2.
    for (const char* rejected :
         {"INSERT INTO utterances (source, dialog_id, started_at, ended_at, recognized_at, text, duration_ms) "
          "VALUES ('other', 1, 0, 0, 0, '', 0)",
          "INSERT INTO utterances (source, dialog_id, started_at, ended_at, recognized_at, text, duration_ms, "
          "revision) VALUES ('self', 1, 0, 0, 0, '', 0, 0)",
          "INSERT INTO dialog_summary (dialog_id, model_name, model_label, prompt_version, summary_text, "
          "source_utterance_count, created_at, completed_at, revision) VALUES (1, '', '', '', '', 0, 0, 0, 0)",
          "INSERT INTO speaker_activity (recording_id, local_cluster_id, started_at, ended_at, is_exclusive, "
          "backend, model_revision) VALUES (1, 1, 0, 1, 2, '', '')"}) {
        SCOPED_TRACE(rejected);
        EXPECT_THROW(raw.exec(rejected), std::runtime_error);
    }
    // The counterpart of the first refused insert: with a known source the same row goes in, and
    // the columns left out take their defaults.
    raw.exec("INSERT INTO utterances (source, dialog_id, started_at, ended_at, recognized_at, text, duration_ms) "
             "VALUES ('remote', 1, 0, 0, 0, '', 0)");
    EXPECT_EQ(raw.value("SELECT allow_context_speaker_assignment, revision, updated_at FROM utterances"),
              "1|1|0.0");  // REAL affinity
}

TEST(Schema, SecondStartChangesNothing) {
    StoreFixture store;
    const auto dialog = store.repo->create_dialog("Созвон");
    // The utterance carries a voiceprint, so a start that copied or back-filled rows again would
    // have something to change.
    auto result = remote_result(10.0, 12.0);
    result.speaker_voiceprint = handmade();
    store.repo->insert(result, dialog.id);
    RawDb raw = store.raw();
    const Rows before = snapshot(raw);
    store.reopen();
    store.reopen();
    // initialize() also has to be repeatable on a store that is already open, not just on a newly
    // opened file.
    store.repo->initialize();
    EXPECT_EQ(snapshot(raw), before);
}

TEST(Schema, ForeignKeysAreEnforcedAndCascade) {
    StoreFixture store;
    const auto dialog = store.repo->create_dialog("Созвон");
    store.repo->insert(remote_result(1.0, 2.0), dialog.id);
    store.repo->record_media_diarization(dialog.id, "job", "/m.wav", "m.wav", 3.0, "pyannote-community-1",
                                         "r1", {{0.0, 1.0, 1, true, "pyannote-community-1", "r1"}},
                                         std::nullopt);
    store.repo->insert_dialog_summary(dialog.id, "m", "M", "v1", "Итог", 1);
    store.repo->close();
    RawDb raw(store.path);
    // SQLite keeps this setting per connection, so the raw one turns it on for itself. What is
    // tested is therefore the references stored in the file, not the setting of the store's own
    // connection.
    raw.exec("PRAGMA foreign_keys=ON");
    // A dialog that still has utterances cannot go.
    EXPECT_THROW(raw.exec("DELETE FROM dialog"), std::runtime_error);
    // The references to utterances, and from utterances to dialog, have no delete action, so
    // children go first. The last statement then cascades from dialog to media_recording and
    // dialog_summary, and from media_recording on to speaker_activity and recording_speaker.
    raw.exec("DELETE FROM utterance_voiceprint; DELETE FROM utterances; DELETE FROM dialog");
    EXPECT_EQ(raw.count("media_recording"), 0);
    EXPECT_EQ(raw.count("speaker_activity"), 0);
    EXPECT_EQ(raw.count("recording_speaker"), 0);
    EXPECT_EQ(raw.count("dialog_summary"), 0);
}

TEST(Migration, UtterancesFromBeforeDialogsMoveIntoOneLegacyDialog) {
    tindrel::testing::TempDir dir;
    const auto path = dir / "transcripts.sqlite3";
    apply_fixture(path, "before_dialogs.sql");
    {
        TranscriptRepository repo(path);
        const auto dialogs = repo.list_dialogs();
        // ASSERT ends the test here if the count is wrong; the lines below index into the vector.
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].title, "Старые записи");
        // These exact values can hold only if the migration does not stamp the dialog with the
        // current time.
        EXPECT_DOUBLE_EQ(dialogs[0].created_at, 1700000050.0);
        EXPECT_DOUBLE_EQ(dialogs[0].updated_at, 1700000300.0);
        EXPECT_EQ(dialogs[0].utterance_count, 3);
        const auto utterances = repo.list_utterances(dialogs[0].id);
        ASSERT_EQ(utterances.size(), 3u);
        EXPECT_EQ(utterances[0].text, "Здравствуйте");
        for (const auto& utterance : utterances) {
            // The added column defaults to 0, so without the back-fill each old row would read 0
            // here. The comparison is exact because the value is copied, not computed.
            EXPECT_EQ(utterance.updated_at, utterance.recognized_at);  // back-filled edit time
            EXPECT_EQ(utterance.revision, 1);
            EXPECT_FALSE(utterance.speaker_id.has_value());
        }
        // The added columns carry the definitions of the migration.
        RawDb raw(path);
        // cid counts from 0 and ADD COLUMN appends, so this skips the nine columns the old table
        // had. SQLite accepts an added NOT NULL column only with a default that is not NULL, hence
        // 1, 1 and 0 for the last three.
        EXPECT_EQ(raw.rows("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('utterances') "
                           "WHERE cid >= 9 ORDER BY cid"),
                  (Rows{"dialog_id|INTEGER|0|NULL", "device_name|TEXT|0|NULL", "speaker_id|INTEGER|0|NULL",
                        "allow_context_speaker_assignment|INTEGER|1|1", "revision|INTEGER|1|1",
                        "updated_at|REAL|1|0"}));
        EXPECT_EQ(
            raw.rows(
                "SELECT \"table\", \"from\" FROM pragma_foreign_key_list('utterances') ORDER BY \"from\""),
            (Rows{"dialog|dialog_id", "speaker|speaker_id"}));
    }
    // The block above has closed both connections, so this is a full second start on the migrated
    // file.
    TranscriptRepository again(path);
    EXPECT_EQ(again.list_dialogs().size(), 1u);  // no second legacy dialog
}

TEST(Migration, OlderVoiceprintVersionForgetsSpeakersOnce) {
    tindrel::testing::TempDir dir;
    const auto path = dir / "transcripts.sqlite3";
    apply_fixture(path, "old_voiceprint_version.sql");
    TranscriptRepository repo(path);
    RawDb raw(path);
    EXPECT_EQ(raw.count("speaker"), 0);
    EXPECT_EQ(raw.count("speaker_voiceprint"), 0);
    // The rows of the speech stay and lose just their attribution. The references from utterances
    // have no delete action, so with enforcement on they must be cleared before the speakers can
    // go.
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM utterances WHERE speaker_id IS NOT NULL"), "0");
    EXPECT_EQ(raw.count("utterances"), 3);
    EXPECT_EQ(raw.count("utterance_voiceprint"), 1);  // utterance voiceprints survive
    EXPECT_EQ(raw.rows("SELECT local_cluster_id, speaker_id FROM recording_speaker ORDER BY 1"),
              (Rows{"1|NULL", "2|NULL"}));
    // Removing the counters restarts the numbering. With them left in place the next speaker would
    // continue after the old ids, and its default name, which contains the id, would not be
    // Собеседник_1.
    EXPECT_EQ(
        raw.value("SELECT COUNT(*) FROM sqlite_sequence WHERE name IN ('speaker', 'speaker_voiceprint')"),
        "0");
    EXPECT_EQ(raw.value("SELECT value FROM app_metadata WHERE key = 'voiceprint_schema_version'"), "2");
    EXPECT_EQ(raw.value("SELECT updated_at > 1690000000.0 FROM app_metadata"), "1");

    const std::int64_t first = repo.create_speaker();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(repo.list_speakers().at(0).display_name, "Собеседник_1");
}

TEST(Migration, NoKeyIsAnOlderVersionToo) {
    tindrel::testing::TempDir dir;
    const auto path = dir / "transcripts.sqlite3";
    apply_fixture(path, "old_voiceprint_version.sql");
    // The temporary connection ends with this statement, before the store opens. A missing version
    // counts as an older one: the speakers are forgotten and the key is written again.
    RawDb(path).exec("DELETE FROM app_metadata");
    TranscriptRepository repo(path);
    EXPECT_TRUE(repo.list_speakers().empty());
    EXPECT_EQ(RawDb(path).value("SELECT value FROM app_metadata"), "2");
}

TEST(Migration, NewerVoiceprintVersionIsRefusedAndTheFileLeftUnchanged) {
    struct Case {
        const char* name;
        const char* fixture;  // nullptr: a file this version wrote, with two speakers
        const char* stored_version;
        bool refused;
    };
    // Versions compare part by part as numbers: 10 is above 2 although it sorts before it as text,
    // 2.1 is above 2, and 1.99999999999999999999 stays below 2 because the first part decides.
    // Leading zeros do not count, so 0003 is newer while 002 is not. Twenty nines do not fit into
    // 64 bits, so the comparison must not overflow or fail on them. Text that is no version counts
    // as older. What is not newer opens, but even 002 loses its speakers.
    const std::vector<Case> cases = {
        {"the next version", nullptr, "3", true},
        {"a version of two digits", nullptr, "10", true},
        {"a dotted later version", nullptr, "2.1", true},
        {"an older layout of a newer version", "old_voiceprint_version.sql", "4", true},
        {"a version beyond the largest whole number", nullptr, "99999999999999999999", true},
        {"a dotted part beyond the largest whole number", nullptr, "2.99999999999999999999", true},
        {"a later version with leading zeros", nullptr, "0003", true},
        {"an older version", nullptr, "1", false},
        {"an older version with a huge dotted part", nullptr, "1.99999999999999999999", false},
        {"this version with leading zeros", nullptr, "002", false},
        {"a value that is no version", nullptr, "abc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tindrel::testing::TempDir dir;
        const auto path = dir / "transcripts.sqlite3";
        if (c.fixture != nullptr) {
            apply_fixture(path, c.fixture);
        } else {
            TranscriptRepository repo(path);
            // The clean-up of unused speakers spares one with a name of its own, so an empty list
            // later means that the speakers were really forgotten.
            repo.rename_speaker(repo.create_speaker(), "Анна");
            repo.create_speaker();
        }
        RawDb(path).exec(std::string("UPDATE app_metadata SET value = '") + c.stored_version +
                         "' WHERE key = 'voiceprint_schema_version'");
        // When its last connection closes, SQLite moves the write-ahead log into the main file. No
        // connection is open here, so these bytes are the whole database.
        const std::string before = read_file(path);
        if (!c.refused) {
            TranscriptRepository repo(path);
            EXPECT_TRUE(repo.list_speakers().empty());  // forgotten like any other version
            continue;
        }
        // The error's fields and text are checked too, which EXPECT_THROW would not allow. An
        // exception of another type passes the handler and fails the test.
        try {
            TranscriptRepository repo(path);
            ADD_FAILURE() << "the store opened";
        } catch (const NewerDatabaseError& error) {
            EXPECT_EQ(error.path(), path);
            // The version is reported as stored, so 0003 does not become 3.
            EXPECT_EQ(error.stored_version(), c.stored_version);
            const std::string message = error.what();
            EXPECT_NE(message.find(path.string()), std::string::npos) << message;
            EXPECT_NE(message.find("written by a newer version of Tindrel"), std::string::npos) << message;
        }
        // No write of the refused start may reach the file. For the older layout marked 4 this
        // means that no migration may be applied before the refusal.
        EXPECT_EQ(read_file(path), before);
        // Reading through SQLite also takes in a write-ahead log left beside the file, which the
        // byte comparison would miss.
        EXPECT_EQ(RawDb(path).value("SELECT value FROM app_metadata WHERE key = 'voiceprint_schema_version'"),
                  c.stored_version);
    }
}

TEST(Migration, CopiesSpeakerVoiceprintsRepairsDuplicatesAndBackfillsEditTimes) {
    tindrel::testing::TempDir dir;
    const auto path = dir / "transcripts.sqlite3";
    apply_fixture(path, "voiceprints_without_unique_index.sql");
    {
        TranscriptRepository repo(path);
        RawDb raw(path);
        // One row per utterance is left. SQLite refuses to create a unique index over duplicates,
        // so they have to go before idx_utterance_voiceprint_unique can exist. Utterance 2 has the
        // copied row, marked as such in its quality_json. A duplicate that stayed would appear as
        // an extra row.
        EXPECT_EQ(
            raw.rows("SELECT utterance_id, vector_json, quality_json, created_at FROM utterance_voiceprint "
                     "ORDER BY utterance_id, id"),
            (Rows{"1|[0.6,0.8]|{\"duration_ms\":2000,\"local_cluster_id\":null}|1700000013.0",
                  "2|[0.6,0.8]|{\"source\": \"speaker_voiceprint_migration\"}|1700000030.0"}));
        EXPECT_EQ(raw.count("utterances"), 2);  // no speech lost
        const auto summary = repo.get_latest_dialog_summary(1);
        ASSERT_TRUE(summary.has_value());
        // The column's default is 0, so this time must have been filled in by the migration.
        EXPECT_EQ(summary->updated_at, 1700000450.0);
        EXPECT_EQ(summary->revision, 1);
        EXPECT_EQ(repo.list_utterances(1).at(1).updated_at, 1700000023.0);
        // The speaker keeps its name here: this repair does not forget speakers as an outdated
        // version does.
        EXPECT_EQ(repo.list_utterances(1).at(0).speaker_display_name, "Анна");
    }
    TranscriptRepository again(path);
    EXPECT_EQ(RawDb(path).count("utterance_voiceprint"), 2);  // nothing copied a second time
}

TEST(Migration, EveryOlderDatabaseIsStableAfterItsFirstStart) {
    for (const char* fixture :
         {"before_dialogs.sql", "old_voiceprint_version.sql", "voiceprints_without_unique_index.sql"}) {
        SCOPED_TRACE(fixture);
        tindrel::testing::TempDir dir;
        const auto path = dir / "transcripts.sqlite3";
        apply_fixture(path, fixture);
        { TranscriptRepository first(path); }
        RawDb raw(path);
        const Rows after_first = snapshot(raw);
        { TranscriptRepository second(path); }
        // The raw connection stays open across the second start and reads the file again, so any
        // difference comes from that start.
        EXPECT_EQ(snapshot(raw), after_first);
        EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
        // This lists each row whose parent is missing, whether or not the connection enforces
        // foreign keys.
        EXPECT_EQ(raw.rows("PRAGMA foreign_key_check"), Rows{});
        // Only the count is compared, because sorting by name does not give the creation order of
        // INDEXES.
        EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' "
                           "ORDER BY name")
                      .size(),
                  INDEXES.size());
    }
}

TEST(Migration, FailureRollsBackTheWholeStart) {
    tindrel::testing::TempDir dir;
    const auto path = dir / "transcripts.sqlite3";
    apply_fixture(path, "migration_fails.sql");
    RawDb raw(path);
    const Rows schema_before = raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    // The braces matter: with parentheses the statement would declare a variable named path
    // instead of opening the file.
    EXPECT_THROW(TranscriptRepository{path}, std::runtime_error);
    EXPECT_EQ(raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema_before);
    // dialog_id is one of the columns a migration adds. SQLite rolls back schema changes together
    // with data, so a start kept in one transaction leaves neither new tables nor half of the new
    // columns.
    EXPECT_EQ(raw.rows("SELECT name FROM pragma_table_info('utterances') WHERE name = 'dialog_id'"), Rows{});
    EXPECT_EQ(raw.count("utterances"), 1);
}

}  // namespace
}  // namespace tindrel::store::testing
