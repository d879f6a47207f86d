// A store that cannot open its file says which file, and why.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>

#include "store/store_test_support.h"

namespace tindrel::store::testing {
namespace {

namespace fs = std::filesystem;

// The nested cause of an error, rethrown into `check`.
void with_cause(const std::exception& error, const std::function<void(const std::exception&)>& check) {
    // std::rethrow_if_nested returns quietly when the error carries nothing nested, so reaching
    // the next line means the cause was lost.
    try {
        std::rethrow_if_nested(error);
        ADD_FAILURE() << "no nested cause";
    } catch (const std::exception& cause) {
        check(cause);
    }
}

TEST(OpenErrors, NameTheFileAndKeepTheCause) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& folder)> prepare;  // returns the database path
        std::function<void(const std::exception& cause)> cause;
    };
    // Builds a check for one primary result code. The code is captured by value because the
    // returned lambda outlives this call.
    const auto sqlite_code = [](int code) {
        return [code](const std::exception& cause) {
            const auto* sqlite = dynamic_cast<const SqliteError*>(&cause);
            // ASSERT_NE leaves this lambda on a cause of another type, so the null pointer is not
            // read below.
            ASSERT_NE(sqlite, nullptr) << cause.what();
            // The low byte of an extended SQLite code is its primary code: SQLITE_CANTOPEN_ISDIR
            // is 526, and 526 & 0xff is 14, SQLITE_CANTOPEN.
            EXPECT_EQ(sqlite->code() & 0xff, code) << cause.what();
        };
    };
    const std::vector<Case> cases = {
        {"a folder where the file should be",
         [](const fs::path& folder) {
             fs::create_directories(folder / "transcripts.sqlite3");
             return folder / "transcripts.sqlite3";
         },
         sqlite_code(SQLITE_CANTOPEN)},
        {"a file where its folder should be",
         [](const fs::path& folder) {
             // The temporary stream closes at the end of this statement, so "data" is already a
             // regular file when the path below it is returned.
             std::ofstream(folder / "data") << "x";
             return folder / "data" / "transcripts.sqlite3";
         },
         [](const std::exception& cause) {
             // Here the cause comes from the file system library and not from SQLite, so there is
             // no result code to compare.
             EXPECT_NE(dynamic_cast<const fs::filesystem_error*>(&cause), nullptr) << cause.what();
         }},
        {"a file that is not a database",
         [](const fs::path& folder) {
             // The file must have content: SQLite takes an empty file for a new database and would
             // open it.
             std::ofstream(folder / "transcripts.sqlite3") << std::string(8192, 'x');
             return folder / "transcripts.sqlite3";
         },
         sqlite_code(SQLITE_NOTADB)},
        {"a migration that fails",
         [](const fs::path& folder) {
             apply_fixture(folder / "transcripts.sqlite3", "migration_fails.sql");
             return folder / "transcripts.sqlite3";
         },
         sqlite_code(SQLITE_ERROR)},  // "table dialog has no column named updated_at"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so what one case prepares cannot affect the next.
        tindrel::testing::TempDir dir;
        const fs::path path = c.prepare(dir.path());
        try {
            TranscriptRepository repo(path);
            ADD_FAILURE() << "the store opened";
        } catch (const DatabaseOpenError& error) {
            EXPECT_EQ(error.path(), path);
            const std::string message = error.what();
            // Searching backwards from position 0 can match only at the start, so this tests the
            // prefix; any other message gives npos.
            EXPECT_EQ(message.rfind("Cannot open the transcript database " + path.string() + ": ", 0), 0u)
                << message;
            with_cause(error, [&](const std::exception& cause) {
                EXPECT_NE(message.find(cause.what()), std::string::npos) << message;
                c.cause(cause);
            });
        }
    }
}

}  // namespace
}  // namespace tindrel::store::testing
