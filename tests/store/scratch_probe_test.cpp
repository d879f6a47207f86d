// The SQLite check on a scratch file: one write and read, and the file gone afterwards.

#include "store/scratch_probe.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "store/store_test_support.h"

namespace tindrel::store::testing {
namespace {

namespace fs = std::filesystem;

// Runs the SQLite probe on scratch files in different states and checks both ways it can end: a
// result with the library version and the value read back, or an SqliteError naming the failed
// step and the file. After either, neither the file nor a journal, write-ahead log or
// shared-memory file beside it may remain. The failure cases prepare the file so that the probe
// gets through its earlier steps and stops at one chosen step.
bool leaves_anything(const fs::path& file) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        if (fs::exists(file.string() + suffix)) return true;
    }
    return false;
}

TEST(ScratchProbe, WritesReadsBackAndRemovesTheFile) {
    tindrel::testing::TempDir dir;
    const auto file = dir / "self-test.sqlite3";
    const ScratchProbe first = probe_scratch_database(file);
    EXPECT_EQ(first.sqlite_version, sqlite3_libversion());
    EXPECT_EQ(first.value, "ok");
    EXPECT_FALSE(leaves_anything(file));

    // A file left behind by an earlier run, with rows of its own: they are replaced.
    RawDb(file).exec("CREATE TABLE probe (value TEXT NOT NULL); INSERT INTO probe VALUES ('old'), ('older')");
    // The table already exists with two rows, so the probe has to accept it and clear it before it
    // writes its own row.
    EXPECT_EQ(probe_scratch_database(file).value, "ok");
    EXPECT_FALSE(leaves_anything(file));
}

TEST(ScratchProbe, AFailingStepIsNamedWithTheFileAndTheFileIsStillRemoved) {
    struct Case {
        const char* name;
        const char* setup;  // SQL run on the file first; nullptr: nothing
        bool garbage;       // the file holds bytes that are no database
        bool missing_folder;
        const char* step;
    };
    // The cases follow the order of the probe's steps. The triggers and the CHECK let SQLite
    // itself cause the failure: RAISE stops the delete, the CHECK refuses the value ok, and the
    // last trigger lets the insert succeed but removes the row before it is read.
    const std::vector<Case> cases = {
        {"missing folder", nullptr, false, true, "open the file"},
        {"not a database", nullptr, true, false, "create the probe table"},
        {"old rows that refuse to go",
         "CREATE TABLE probe (value TEXT NOT NULL); INSERT INTO probe VALUES ('old'); "
         "CREATE TRIGGER keep BEFORE DELETE ON probe BEGIN SELECT RAISE(ABORT, 'kept'); END",
         false, false, "delete the old rows"},
        {"a table that refuses the row", "CREATE TABLE probe (value TEXT NOT NULL CHECK (value <> 'ok'))",
         false, false, "insert the probe row"},
        {"a row that vanishes",
         "CREATE TABLE probe (value TEXT NOT NULL); "
         "CREATE TRIGGER vanish AFTER INSERT ON probe BEGIN DELETE FROM probe; END",
         false, false, "read the probe row back"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tindrel::testing::TempDir dir;
        const auto file =
            c.missing_folder ? dir / "missing" / "self-test.sqlite3" : dir / "self-test.sqlite3";
        if (c.setup != nullptr) RawDb(file).exec(c.setup);
        // SQLite does not read the content when it opens a file, so the garbage is noticed at the
        // first statement, the creation of the table. The temporary stream is closed, and so
        // flushed, before the probe starts.
        if (c.garbage) std::ofstream(file) << std::string(8192, 'x');
        try {
            probe_scratch_database(file);
            ADD_FAILURE() << "the probe passed";
        } catch (const SqliteError& error) {
            const std::string message = error.what();
            // Searching backwards from position 0 can match just at the start, so this is a prefix
            // test; the text after the colon is left open.
            EXPECT_EQ(message.rfind(
                          std::string("SQLite probe could not ") + c.step + " (" + file.string() + "): ", 0),
                      0u)
                << message;
        }
        EXPECT_FALSE(leaves_anything(file));
    }
}

}  // namespace
}  // namespace tindrel::store::testing
