// A database file the user may not write: the store refuses it without touching anything, and
// once the file is writable again the store opens it, also when an earlier read-only connection
// left its journal files read-only (they are made writable, never deleted). A file removed or made
// read-only while the store has it open is named in the log when the store closes.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "store/store_test_support.h"
#include "support/test_log.h"

namespace tindrel::store::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t UNPRIVILEGED_ID = 65534;  // "nobody"

// Root may write any file, so a read-only file means nothing to it: while this lives, a test run
// as root acts as the unprivileged user (effective ids; the saved ones bring root back). Others
// run as themselves.
class AsUnprivilegedUser {
public:
    AsUnprivilegedUser() : dropped_(::geteuid() == 0) {
        if (!dropped_) return;
        if (::setegid(UNPRIVILEGED_ID) != 0 || ::seteuid(UNPRIVILEGED_ID) != 0) {
            ADD_FAILURE() << "cannot act as user " << UNPRIVILEGED_ID;
        }
    }
    ~AsUnprivilegedUser() {
        if (!dropped_) return;
        EXPECT_EQ(::seteuid(0), 0);
        EXPECT_EQ(::setegid(0), 0);
    }
    AsUnprivilegedUser(const AsUnprivilegedUser&) = delete;
    AsUnprivilegedUser& operator=(const AsUnprivilegedUser&) = delete;

private:
    bool dropped_;
};

class ReadOnlyDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        // The unprivileged user makes its files in a folder it may write.
        fs::permissions(dir_.path(), fs::perms::all);
    }

    fs::path path() const { return dir_.path() / "transcripts.sqlite3"; }
    fs::path companion(const char* suffix) const { return fs::path(path().string() + suffix); }
    void make_read_only() const {
        fs::permissions(path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    void make_writable() const { fs::permissions(path(), fs::perms::owner_write, fs::perm_options::add); }

    tindrel::testing::TempDir dir_;
};

TEST_F(ReadOnlyDatabase, IsRefusedUntouchedAndOpensOnceWritableAgain) {
    const AsUnprivilegedUser as_user;
    {
        TranscriptRepository repo(path());
        repo.create_dialog("Созвон");
    }
    ASSERT_FALSE(fs::exists(companion("-shm")));
    const std::string bytes = tindrel::testing::read_file(path());
    make_read_only();

    try {
        TranscriptRepository repo(path());
        ADD_FAILURE() << "a read-only database was opened";
    } catch (const DatabaseOpenError& error) {
        EXPECT_NE(std::string(error.what()).find("read-only"), std::string::npos) << error.what();
    }
    EXPECT_EQ(tindrel::testing::read_file(path()), bytes);
    EXPECT_FALSE(fs::exists(companion("-shm")));
    EXPECT_FALSE(fs::exists(companion("-wal")));

    make_writable();
    TranscriptRepository repo(path());
    repo.create_dialog("Второй");
    EXPECT_EQ(repo.list_dialogs().size(), 2u);
}

TEST_F(ReadOnlyDatabase, AJournalLeftReadOnlyIsMadeWritableWhileItsReaderKeepsIt) {
    const AsUnprivilegedUser as_user;
    {
        TranscriptRepository repo(path());
        repo.create_dialog("Созвон");
    }
    make_read_only();
    // Another program reads the read-only file: SQLite makes NAME-shm with the file's mode.
    RawDb reader(path());
    EXPECT_EQ(reader.rows("SELECT count(*) FROM dialog"), (Rows{"1"}));
    struct stat before {};
    ASSERT_EQ(::stat(companion("-shm").c_str(), &before), 0);
    ASSERT_EQ(before.st_mode & 0222, 0u) << "the reader left a writable journal";

    make_writable();
    {
        TranscriptRepository repo(path());
        repo.create_dialog("Второй");
    }
    struct stat after {};
    ASSERT_EQ(::stat(companion("-shm").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the journal file the reader holds was replaced";
    EXPECT_NE(after.st_mode & S_IWUSR, 0u);
    // The reader that kept the journal open sees the new dialog.
    EXPECT_EQ(reader.rows("SELECT count(*) FROM dialog"), (Rows{"2"}));
}

// What happens to the file while the store has it open.
enum class WhileOpen { nothing, removed, made_read_only };

TEST_F(ReadOnlyDatabase, AFileRemovedOrMadeReadOnlyWhileOpenIsNamedAtTheClose) {
    struct Case {
        WhileOpen change;
        std::string logged;  // empty: no line about the file
    };
    for (const Case& test : {Case{WhileOpen::nothing, ""}, Case{WhileOpen::removed, " is gone at close"},
                             Case{WhileOpen::made_read_only, " is read-only at close"}}) {
        SCOPED_TRACE(static_cast<int>(test.change));
        tindrel::testing::TestLog log;
        fs::permissions(log.data_dir(), fs::perms::all);
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path().string() + suffix);
        {
            const AsUnprivilegedUser as_user;
            TranscriptRepository repo(path());
            repo.create_dialog("Созвон");
            if (test.change == WhileOpen::removed) fs::remove(path());
            if (test.change == WhileOpen::made_read_only) make_read_only();
            repo.close();
            repo.close();  // a second close says nothing more
        }
        const std::string text = log.text();
        const std::string named = "store file " + path().string();
        if (test.logged.empty()) {
            EXPECT_EQ(text.find(named), std::string::npos) << text;
        } else {
            EXPECT_EQ(tindrel::testing::count_of(text, named + test.logged), 1u) << text;
        }
    }
}

}  // namespace
}  // namespace tindrel::store::testing
