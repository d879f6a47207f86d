/*
 * Creates the database tables and indexes and brings an existing file up to the current layout.
 * refuse_newer_database only reads and has to come first; migrate_schema_locked then goes through
 * tables, columns, data repairs and indexes in a fixed order, where later steps lean on earlier
 * ones. The steps test the state they find, so they can run again on a migrated file. The
 * voiceprint version kept in app_metadata ties the two together: a later version refuses the file,
 * any other difference clears the speakers.
 */
#include "store/internal/schema.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "speakers/voiceprint.h"
#include "store/errors.h"
#include "store/internal/constants.h"
#include "store/internal/text_rules.h"

namespace tindrel::store::internal {

namespace {

// Tables in order of creation.
constexpr const char* TABLES[] = {
    R"(CREATE TABLE IF NOT EXISTS app_metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at REAL NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS speaker (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    display_name TEXT NOT NULL,
    canonical_speaker_id INTEGER REFERENCES speaker(id),
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS speaker_voiceprint (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    speaker_id INTEGER NOT NULL REFERENCES speaker(id),
    embedding_model TEXT NOT NULL,
    embedding_version TEXT NOT NULL,
    vector_json TEXT NOT NULL,
    source_utterance_id INTEGER REFERENCES utterances(id),
    created_at REAL NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS utterance_voiceprint (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    utterance_id INTEGER NOT NULL REFERENCES utterances(id),
    embedding_model TEXT NOT NULL,
    embedding_version TEXT NOT NULL,
    vector_json TEXT NOT NULL,
    quality_json TEXT,
    created_at REAL NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS dialog (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    title TEXT NOT NULL,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS media_recording (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    dialog_id INTEGER NOT NULL REFERENCES dialog(id) ON DELETE CASCADE,
    job_id TEXT NOT NULL UNIQUE,
    media_path TEXT NOT NULL,
    relative_path TEXT NOT NULL,
    duration_seconds REAL NOT NULL,
    diarization_backend TEXT NOT NULL,
    diarization_model_revision TEXT,
    created_at REAL NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS speaker_activity (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    recording_id INTEGER NOT NULL REFERENCES media_recording(id) ON DELETE CASCADE,
    local_cluster_id INTEGER NOT NULL,
    started_at REAL NOT NULL,
    ended_at REAL NOT NULL,
    is_exclusive INTEGER NOT NULL CHECK(is_exclusive IN (0, 1)),
    backend TEXT NOT NULL,
    model_revision TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS recording_speaker (
    recording_id INTEGER NOT NULL REFERENCES media_recording(id) ON DELETE CASCADE,
    local_cluster_id INTEGER NOT NULL,
    speaker_id INTEGER REFERENCES speaker(id) ON DELETE SET NULL,
    PRIMARY KEY (recording_id, local_cluster_id)
))",
    R"(CREATE TABLE IF NOT EXISTS utterances (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source TEXT NOT NULL CHECK(source IN ('self', 'remote')),
    dialog_id INTEGER REFERENCES dialog(id),
    device_name TEXT,
    speaker_id INTEGER REFERENCES speaker(id),
    started_at REAL NOT NULL,
    ended_at REAL NOT NULL,
    recognized_at REAL NOT NULL,
    language TEXT,
    language_probability REAL,
    text TEXT NOT NULL,
    duration_ms INTEGER NOT NULL,
    allow_context_speaker_assignment INTEGER NOT NULL DEFAULT 1,
    revision INTEGER NOT NULL DEFAULT 1 CHECK(revision >= 1),
    updated_at REAL NOT NULL DEFAULT 0
))",
    R"(CREATE TABLE IF NOT EXISTS dialog_summary (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    dialog_id INTEGER NOT NULL REFERENCES dialog(id) ON DELETE CASCADE,
    model_name TEXT NOT NULL,
    model_label TEXT NOT NULL,
    prompt_version TEXT NOT NULL,
    summary_text TEXT NOT NULL,
    source_utterance_count INTEGER NOT NULL,
    created_at REAL NOT NULL,
    completed_at REAL NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1 CHECK(revision >= 1),
    updated_at REAL NOT NULL DEFAULT 0
))",
};

// One column to add to a table that was created before the column existed. ensure_column skips the
// entry when the table already has it.
struct ColumnMigration {
    const char* table;
    const char* column;
    // Pasted as it is into ALTER TABLE, so it has to be a literal of this file. SQLite adds a NOT
    // NULL column only with a default that is not null, hence the DEFAULT in each such entry.
    const char* definition;
};

// Columns that older versions lacked, in the order they are added (no CHECK clauses: ALTER TABLE
// cannot add them to existing rows' tables).
constexpr ColumnMigration COLUMN_MIGRATIONS[] = {
    {"utterances", "dialog_id", "INTEGER REFERENCES dialog(id)"},
    {"utterances", "device_name", "TEXT"},
    {"utterances", "speaker_id", "INTEGER REFERENCES speaker(id)"},
    {"utterances", "allow_context_speaker_assignment", "INTEGER NOT NULL DEFAULT 1"},
    {"utterances", "revision", "INTEGER NOT NULL DEFAULT 1"},
    {"utterances", "updated_at", "REAL NOT NULL DEFAULT 0"},
    {"dialog_summary", "revision", "INTEGER NOT NULL DEFAULT 1"},
    {"dialog_summary", "updated_at", "REAL NOT NULL DEFAULT 0"},
};

// Must stay the same as the name written out in INDEXES: repair_duplicate_utterance_voiceprints
// looks for it to learn whether its work is still needed.
constexpr const char* UTTERANCE_VOICEPRINT_UNIQUE_INDEX = "idx_utterance_voiceprint_unique";

// Indexes in order of creation.
constexpr const char* INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS idx_utterances_dialog_started_at ON utterances(dialog_id, started_at, id)",
    "CREATE INDEX IF NOT EXISTS idx_utterances_started_at ON utterances(started_at, id)",
    "CREATE INDEX IF NOT EXISTS idx_utterances_speaker_id ON utterances(speaker_id)",
    "CREATE INDEX IF NOT EXISTS idx_speaker_voiceprint_speaker_id ON speaker_voiceprint(speaker_id)",
    "CREATE INDEX IF NOT EXISTS idx_speaker_voiceprint_model_version_speaker "
    "ON speaker_voiceprint(embedding_model, embedding_version, speaker_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_utterance_voiceprint_unique "
    "ON utterance_voiceprint(utterance_id, embedding_model, embedding_version)",
    "CREATE INDEX IF NOT EXISTS idx_utterance_voiceprint_utterance_id ON utterance_voiceprint(utterance_id)",
    "CREATE INDEX IF NOT EXISTS idx_dialog_summary_dialog_created "
    "ON dialog_summary(dialog_id, created_at DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_media_recording_dialog_created ON media_recording(dialog_id, created_at, "
    "id)",
    "CREATE INDEX IF NOT EXISTS idx_speaker_activity_recording_time "
    "ON speaker_activity(recording_id, is_exclusive, started_at, id)",
    "CREATE INDEX IF NOT EXISTS idx_recording_speaker_speaker ON recording_speaker(speaker_id)",
};

// DDL cannot take parameters, so identifiers pasted into it must be plain names of the program's
// own; anything else is a programming error.
bool is_plain_identifier(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    // The cast matters: std::isalpha and std::isalnum are undefined for a negative char, which a
    // byte above 127 can be.
    if (!(std::isalpha(static_cast<unsigned char>(*name)) || *name == '_')) return false;
    for (const char* c = name; *c != '\0'; ++c) {
        if (!(std::isalnum(static_cast<unsigned char>(*c)) || *c == '_')) return false;
    }
    return true;
}

// The dotted parts of a version text ("2", "10.1"), each a run of digits without its leading
// zeros; absent when it is not one. The parts stay digit texts, so a number of any length
// compares by its value.
std::optional<std::vector<std::string_view>> version_parts(std::string_view text) {
    // The parts are views into `text`, so they are valid only as long as the caller's text is.
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    while (true) {
        const std::size_t dot = text.find('.', begin);
        const std::string_view part = text.substr(begin, dot == std::string_view::npos ? dot : dot - begin);
        // An empty part rejects "", "1..2" and "1." alike; in the last case `begin` equals the
        // size, which substr still accepts.
        if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        // "007" has its first other digit at 2 and becomes "7". "000" has none, so npos is cut
        // down to the last index, 2, and one "0" remains instead of an empty part.
        parts.push_back(part.substr(std::min(part.find_first_not_of('0'), part.size() - 1)));
        if (dot == std::string_view::npos) return parts;
        begin = dot + 1;
    }
}

// Digit runs without leading zeros: the longer is the larger, runs of one length compare as texts.
bool is_smaller_number(std::string_view left, std::string_view right) {
    // "9" is smaller than "10" by length, where comparing the texts alone would put "10" first.
    return left.size() != right.size() ? left.size() < right.size() : left < right;
}

// Absent means that no row has the key; the value column is NOT NULL, so a row that is found has a
// text. The key is the primary key, so one step is enough.
std::optional<std::string> get_metadata_locked(Connection& db, std::string_view key) {
    auto row = db.query("SELECT value FROM app_metadata WHERE key = ?", key);
    if (!row.step()) return std::nullopt;
    return row.get_text(0);
}

void set_metadata_locked(Connection& db, std::string_view key, std::string_view value) {
    // One statement both creates and replaces the value, so callers need not know whether the key
    // exists. It also renews updated_at when the value stays the same.
    db.run(
        "INSERT INTO app_metadata (key, value, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        key, value, now());
}

void ensure_column(Connection& db, const ColumnMigration& migration) {
    if (!is_plain_identifier(migration.table) || !is_plain_identifier(migration.column)) {
        throw std::logic_error("not a plain identifier in a schema migration");
    }
    auto columns = db.query("SELECT name FROM pragma_table_info(?)", migration.table);
    while (columns.step()) {
        if (columns.get_text(0) == migration.column) return;
    }
    db.exec(std::string("ALTER TABLE \"") + migration.table + "\" ADD COLUMN \"" + migration.column + "\" " +
            migration.definition);
}

// Vectors made with another embedding version cannot be compared with new ones, so the speakers
// built from them are forgotten and learnt afresh. The utterances stay and lose only their
// speaker. A stored text that is not a version does not count as newer, so it passes
// refuse_newer_database and leads to this reset.
void reset_legacy_voiceprints_if_needed(Connection& db) {
    const auto stored = get_metadata_locked(db, VOICEPRINT_SCHEMA_METADATA_KEY);
    // A missing value goes on to the reset as well. In a new file that deletes nothing and merely
    // records the version.
    if (stored && *stored == speakers::EMBEDDING_VERSION) return;
    // The references go before the speakers: utterances and speaker_voiceprint both point at
    // speaker without an ON DELETE rule, so with foreign keys enforced the last DELETE would fail
    // on them.
    db.exec("UPDATE utterances SET speaker_id = NULL WHERE speaker_id IS NOT NULL");
    db.exec("DELETE FROM speaker_voiceprint");
    db.exec("DELETE FROM speaker");
    // AUTOINCREMENT remembers the highest id in sqlite_sequence even after the rows are gone.
    // Without this line new speakers would continue the old numbering, which their default names
    // show.
    db.exec("DELETE FROM sqlite_sequence WHERE name IN ('speaker', 'speaker_voiceprint')");
    set_metadata_locked(db, VOICEPRINT_SCHEMA_METADATA_KEY, speakers::EMBEDDING_VERSION);
}

// Gives an utterance its own copy of the vector that a speaker learnt from it. When several
// speakers hold a vector from one utterance and kind, GROUP BY leaves one row, and MIN picks the
// smallest JSON text, so the choice does not depend on row order. NOT EXISTS keeps vectors the
// utterance already has and lets the step run again.
void copy_confirmed_voiceprints_to_utterance_voiceprints(Connection& db) {
    // A speaker voiceprint whose source utterance row is gone (written by a version that kept
    // foreign keys off) is left alone instead of failing the whole start.
    db.run(
        "INSERT INTO utterance_voiceprint "
        "(utterance_id, embedding_model, embedding_version, vector_json, quality_json, created_at) "
        "SELECT sv.source_utterance_id, sv.embedding_model, sv.embedding_version, MIN(sv.vector_json), ?, "
        "MIN(sv.created_at) "
        "FROM speaker_voiceprint sv "
        "WHERE sv.source_utterance_id IS NOT NULL "
        "AND EXISTS (SELECT 1 FROM utterances u WHERE u.id = sv.source_utterance_id) "
        "AND NOT EXISTS (SELECT 1 FROM utterance_voiceprint uv WHERE uv.utterance_id = "
        "sv.source_utterance_id "
        "AND uv.embedding_model = sv.embedding_model AND uv.embedding_version = sv.embedding_version) "
        "GROUP BY sv.source_utterance_id, sv.embedding_model, sv.embedding_version",
        MIGRATION_QUALITY_JSON);
}

// Puts all utterances without a dialog into one new dialog that spans their start times: starts of
// 100, 250 and 400 give a dialog created at 100 and updated at 400.
void migrate_legacy_dialogs_if_needed(Connection& db) {
    auto span =
        db.query("SELECT COUNT(*), MIN(started_at), MAX(started_at) FROM utterances WHERE dialog_id IS NULL");
    // An aggregate without GROUP BY gives exactly one row, even for no utterances, so the result
    // of the step needs no test. MIN and MAX are null then, which is why the count is looked at
    // first.
    span.step();
    if (span.get_int64(0) == 0) return;
    const double created_at = span.get_double(1);
    const double updated_at = span.get_double(2);
    db.run("INSERT INTO dialog (title, created_at, updated_at) VALUES (?, ?, ?)", LEGACY_DIALOG_TITLE,
           created_at, updated_at);
    // Has to be read before another insert on this connection replaces it.
    const std::int64_t dialog_id = db.last_insert_rowid();
    db.run("UPDATE utterances SET dialog_id = ? WHERE dialog_id IS NULL", dialog_id);
}

void repair_duplicate_utterance_voiceprints(Connection& db) {
    // Databases written before the unique index could hold two vectors of one kind for one
    // utterance, which would make creating the index fail and the store unopenable. Keep the
    // first one, as the store's own "INSERT OR IGNORE" does; utterances themselves are untouched.
    auto existing = db.query("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?",
                             UTTERANCE_VOICEPRINT_UNIQUE_INDEX);
    // With the unique index in place there can be no duplicates, so the scan of the whole table is
    // spared.
    if (existing.step()) return;
    // If rows 4 and 9 share utterance, model and version, 4 stays and 9 goes.
    db.exec(
        "DELETE FROM utterance_voiceprint WHERE id NOT IN ("
        "SELECT MIN(id) FROM utterance_voiceprint GROUP BY utterance_id, embedding_model, "
        "embedding_version)");
}

}  // namespace

// Compares part by part as numbers, so "10" is later than "9" and "02" equals "2". When one
// version is the beginning of the other, the longer is the later: "2.0" counts as newer than "2".
// If either text is not a version, the answer is false.
bool is_newer_voiceprint_version(std::string_view stored) {
    const auto stored_parts = version_parts(stored);
    const auto own_parts = version_parts(speakers::EMBEDDING_VERSION);
    return stored_parts && own_parts &&
           std::lexicographical_compare(own_parts->begin(), own_parts->end(), stored_parts->begin(),
                                        stored_parts->end(), is_smaller_number);
}

// Must come before migrate_schema_locked, whose reset clears the speakers on any version other
// than the program's own, a later one included.
void refuse_newer_database(Connection& db, const std::filesystem::path& path) {
    auto table = db.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'app_metadata'");
    // A new file has no app_metadata yet, and reading the key from a missing table would be an SQL
    // error.
    if (!table.step()) return;
    const auto stored = get_metadata_locked(db, VOICEPRINT_SCHEMA_METADATA_KEY);
    if (stored && is_newer_voiceprint_version(*stored)) throw NewerDatabaseError(path, *stored);
}

// The order is binding. Columns come before the statements and indexes that name them, the
// voiceprint reset before the copy so that outdated vectors are not carried over, and the
// duplicate repair before the unique index. The steps commit nothing themselves, so the caller's
// transaction keeps a failure halfway from leaving a half-migrated file.
void migrate_schema_locked(Connection& db) {
    // An existing table is left as it is, even if it lacks newer columns; the next line adds
    // those. A table may refer to one further down the list, as SQLite does not look for the
    // parent when creating the child.
    for (const char* table : TABLES) db.exec(table);
    for (const auto& migration : COLUMN_MIGRATIONS) ensure_column(db, migration);
    // A freshly added updated_at holds its default 0, which marks the rows still to be filled.
    // Rows with a real edit time are not touched.
    db.exec("UPDATE utterances SET updated_at = recognized_at WHERE updated_at <= 0");
    db.exec("UPDATE dialog_summary SET updated_at = completed_at WHERE updated_at <= 0");
    reset_legacy_voiceprints_if_needed(db);
    copy_confirmed_voiceprints_to_utterance_voiceprints(db);
    migrate_legacy_dialogs_if_needed(db);
    repair_duplicate_utterance_voiceprints(db);
    // Comes last because an index on a column such as utterances.dialog_id cannot be created until
    // an older table has that column.
    for (const char* index : INDEXES) db.exec(index);
}

}  // namespace tindrel::store::internal
