/*
 * Proves that SQLite can create, write and read a database at a given path by running one real
 * transaction there. Each database step goes through a wrapper that rethrows an SqliteError with
 * its code kept and the step and file added. The guard for the scratch file is declared before the
 * connection and the transaction, so it is destroyed after them and deletes files that are no
 * longer in use.
 */
#include "store/scratch_probe.h"

#include <system_error>

#include <sqlite3.h>

#include "store/errors.h"
#include "store/internal/sqlite.h"

namespace tindrel::store {

namespace {

// Removes the scratch file and what SQLite may leave beside it, however the probe ends.
class ScratchFile {
public:
    explicit ScratchFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~ScratchFile() {
        // The error_code overload keeps remove from throwing inside a destructor; a file that was
        // not created is no error.
        std::error_code ignored;
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            std::filesystem::remove(path_.string() + suffix, ignored);
        }
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

private:
    std::filesystem::path path_;
};

// Runs one step of the probe; a failure names the step and the file.
template <typename Step>
auto probe_step(const char* step, const std::filesystem::path& file, Step&& run) {
    try {
        return run();
    } catch (const SqliteError& error) {
        throw SqliteError(error.code(), std::string("SQLite probe could not ") + step + " (" + file.string() +
                                            "): " + error.what());
    }
}

}  // namespace

// The file is deleted at the end even if it existed before the call, so this must not be given the
// path of a real store.
ScratchProbe probe_scratch_database(const std::filesystem::path& file) {
    const ScratchFile scratch(file);
    ScratchProbe probe;
    probe.sqlite_version = internal::sqlite_library_version();
    internal::Connection db = probe_step("open the file", file, [&] { return internal::Connection(file); });
    probe_step("create the probe table", file,
               [&] { db.exec("CREATE TABLE IF NOT EXISTS probe (value TEXT NOT NULL)"); });
    internal::Transaction transaction =
        probe_step("begin a write", file, [&] { return internal::Transaction(db); });
    // A leftover file may already hold rows; without this the read below could return one of them
    // instead of the new row.
    probe_step("delete the old rows", file, [&] { db.run("DELETE FROM probe"); });
    probe_step("insert the probe row", file, [&] { db.run("INSERT INTO probe (value) VALUES (?)", "ok"); });
    probe.value = probe_step("read the probe row back", file, [&] {
        auto row = db.query("SELECT value FROM probe");
        // Thrown inside the step, so it too comes out with the step and the file named.
        if (!row.step()) throw SqliteError(SQLITE_ERROR, "the probe row was not there");
        return row.get_text(0);
    });
    probe_step("commit", file, [&] { transaction.commit(); });
    db.close();
    return probe;
}

}  // namespace tindrel::store
