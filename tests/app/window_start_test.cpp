#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/child_process.h"
#include "store/transcript_repository.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/test_log.h"
#include "support/x_server.h"

namespace tindrel::app {
namespace {

namespace fs = std::filesystem;

// The real program without an action, started from the working folder `cwd` with no display.
core::SpawnOptions window_spawn(const fs::path& cwd, const fs::path& data_dir, const std::string& platform) {
    core::SpawnOptions spawn;
    spawn.argv = {"tindrel"};
    spawn.executable = TINDREL_EXECUTABLE;
    spawn.set_environment = {{"TINDREL_DATA_DIR", data_dir.string()}, {"QT_QPA_PLATFORM", platform}};
    spawn.unset_environment = {"DISPLAY", "WAYLAND_DISPLAY"};
    spawn.working_directory = cwd;
    return spawn;
}

// Runs it and stops it after `run_for` at the latest; returns what it printed and how it ended.
core::RunResult start_window(const fs::path& cwd, const fs::path& data_dir, const std::string& platform,
                             std::chrono::milliseconds run_for) {
    core::RunOptions options;
    options.timeout = run_for;
    return core::run_process(window_spawn(cwd, data_dir, platform), options);
}

class WindowStart : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(cwd()); }
    // Nothing the program writes may land in its working folder.
    void TearDown() override { EXPECT_TRUE(fs::is_empty(cwd())); }

    fs::path cwd() const { return root_ / "cwd"; }
    fs::path data() const { return root_ / "data"; }
    std::string log() const { return testing::read_file(data() / "logs" / "tindrel.log"); }

    testing::TempDir root_;
};

// The window keeps running once the database and the log are there; a slow machine only makes the
// wait longer.
TEST_F(WindowStart, AFreshDataDirectoryGetsTheDatabaseAndTheLog) {
    core::ChildProcess window(window_spawn(cwd(), data(), "offscreen"));
    const auto ready = [&] {
        return fs::is_regular_file(data() / "transcripts.sqlite3") &&
               fs::is_regular_file(data() / "logs" / "tindrel.log");
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready() && window.running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(ready());
    // Time for a start-up failure after the files are made to end the program.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(window.running()) << "the window should still be running";
    window.terminate(std::chrono::seconds(5));
}

TEST_F(WindowStart, AStoreThatCannotOpenEndsWithAnErrorThatIsLogged) {
    // A folder where the database file should be: the store cannot open it.
    fs::create_directories(data() / "transcripts.sqlite3");
    const auto result = start_window(cwd(), data(), "offscreen", std::chrono::seconds(60));
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status.returncode(), 1) << result.stderr_text;
    EXPECT_NE(result.stderr_text.find("tindrel: error: "), std::string::npos) << result.stderr_text;
    EXPECT_NE(log().find(" CRITICAL [MainProcess:MainThread] Uncaught application exception"), std::string::npos)
        << log();
}

TEST_F(WindowStart, AStartRemovesWhatKilledRunsLeftInTheTemporaryFolder) {
    const pid_t ended = tindrel::testing::ended_process_id();
    const fs::path tmp = root_ / "tmp";
    const std::string gone = std::to_string(ended);
    const std::string running = std::to_string(::getpid());
    for (const std::string& name :
         {"tindrel-import-" + gone + "-a1b2c3", "tindrel-recognition-" + gone + "-d4e5f6",
          "tindrel-import-" + running + "-g7h8i9"}) {
        testing::write_file(tmp / name / "tindrel-import-x1y2z3.wav", "speech");
    }
    testing::write_file(tmp / "tindrel-import-j1k2l3.wav", "nobody's to judge");
    fs::create_directories(data() / "transcripts.sqlite3");  // ends the start early
    core::SpawnOptions spawn = window_spawn(cwd(), data(), "offscreen");
    spawn.set_environment["TMPDIR"] = tmp.string();
    core::RunOptions options;
    options.timeout = std::chrono::seconds(60);
    const auto result = core::run_process(spawn, options);
    EXPECT_EQ(result.status.returncode(), 1) << result.stderr_text;
    EXPECT_EQ(testing::names_in(tmp), (std::vector<std::string>{"tindrel-import-" + running + "-g7h8i9",
                                                                "tindrel-import-j1k2l3.wav"}));
}

// ---- start-up failures on a real display ---------------------------------------------------------

constexpr uid_t UNPRIVILEGED_ID = 65534;  // "nobody": root may write any file, read-only or not

// xdotool on the test's X server; its standard output (empty when it found nothing).
std::string xdotool(const std::string& display, const std::vector<std::string>& args) {
    core::SpawnOptions spawn;
    spawn.argv = {"xdotool"};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.set_environment = {{"DISPLAY", display}};
    core::RunOptions options;
    options.timeout = std::chrono::seconds(20);
    return core::run_process(spawn, options).stdout_text;
}

// A raw connection of the test's own to the database.
class Sqlite {
public:
    explicit Sqlite(const fs::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path.string());
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Sqlite() { sqlite3_close_v2(db_); }
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;
    void exec(const std::string& sql) {
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
        }
    }

private:
    sqlite3* db_ = nullptr;
};

class WindowStartFailure : public ::testing::Test {
protected:
    void SetUp() override {
        // The unprivileged user's program reaches its folders through this one.
        fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        for (const fs::path& folder : {cwd(), data(), home()}) {
            fs::create_directories(folder);
            if (as_root()) {
                ASSERT_EQ(::chown(folder.c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID), 0);
            }
        }
    }

    static bool as_root() { return ::geteuid() == 0; }
    fs::path cwd() const { return root_ / "cwd"; }
    fs::path data() const { return root_ / "data"; }
    fs::path home() const { return root_ / "home"; }
    fs::path database() const { return data() / "transcripts.sqlite3"; }
    std::string log() const { return testing::read_file(data() / "logs" / "tindrel.log"); }

    // A database as the program leaves it, owned by the user the program runs as.
    void make_database() const {
        {
            store::TranscriptRepository repository(database());
            repository.create_dialog("Созвон");
        }
        if (as_root()) {
            for (const fs::directory_entry& entry : fs::directory_iterator(data())) {
                ASSERT_EQ(::chown(entry.path().c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID), 0);
            }
        }
    }

    // The program without an action, on the display, as the unprivileged user when the test runs
    // as root; to its end, which `while_running` may bring about, or a stop once it has returned
    // with `stop` set.
    core::RunResult run_window(const std::function<void()>& while_running, bool stop = false) const {
        core::SpawnOptions spawn;
        spawn.argv = {"tindrel"};
        spawn.executable = TINDREL_EXECUTABLE;
        if (as_root()) {
            spawn.argv = {"setpriv",
                          "--reuid=" + std::to_string(UNPRIVILEGED_ID),
                          "--regid=" + std::to_string(UNPRIVILEGED_ID),
                          "--clear-groups",
                          "--",
                          TINDREL_EXECUTABLE};
            spawn.executable.reset();
        }
        spawn.set_environment = {{"TINDREL_DATA_DIR", data().string()},
                                 {"HOME", home().string()},
                                 {"QT_QPA_PLATFORM", "xcb"},
                                 {"DISPLAY", x_.display()}};
        spawn.unset_environment = {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};
        spawn.working_directory = cwd();
        auto stop_now = std::make_shared<std::atomic<bool>>(false);
        core::RunOptions options;
        options.timeout = std::chrono::seconds(120);
        options.stop_requested = [stop_now] { return stop_now->load(); };
        auto run =
            std::async(std::launch::async, [spawn, options] { return core::run_process(spawn, options); });
        while_running();
        if (stop) stop_now->store(true);
        return run.get();
    }

    // The id of the program's visible window once it shows one; empty when the program ended
    // first or none came within a minute.
    std::string wait_for_window() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string found =
                xdotool(x_.display(), {"search", "--onlyvisible", "--name", "^Tindrel$"});
            if (!found.empty()) return found.substr(0, found.find('\n'));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return {};
    }

    void press_return(const std::string& window) const {
        xdotool(x_.display(), {"windowfocus", "--sync", window});
        xdotool(x_.display(), {"key", "Return"});
    }

    testing::TempDir root_;
    testing::VirtualXServer x_;
};

// The database cannot be opened: the program shows its own popup with the store's message and
// the data directory, waits for the user, then ends with status 1 and the error on standard error
// and in the log; the database's bytes are as they were.
TEST_F(WindowStartFailure, ADatabaseThatCannotOpenIsShownInAPopupBeforeTheProgramEnds) {
    struct Case {
        std::string name;
        // Breaks the database; what it returns lives while the program runs.
        std::function<std::shared_ptr<void>()> spoil;
        std::string message;  // in the store's message
    };
    const std::vector<Case> cases{
        {"a newer voiceprint version",
         [&] {
             Sqlite(database())
                 .exec("UPDATE app_metadata SET value = '99' WHERE key = 'voiceprint_schema_version'");
             return nullptr;
         },
         "written by a newer version"},
        {"damaged pages",
         [&] {
             // The schema's page after the file header: the file still says it is a database.
             std::string bytes = testing::read_file(database());
             for (std::size_t i = 100; i < 4096 && i < bytes.size(); ++i) bytes[i] = '\x5a';
             testing::write_file(database(), bytes);
             return nullptr;
         },
         "malformed"},
        {"a read-only file",
         [&] {
             fs::permissions(database(),
                             fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
             return nullptr;
         },
         "read-only"},
        {"another process holding a write lock past the busy time-out",
         [&]() -> std::shared_ptr<void> {
             auto holder = std::make_shared<Sqlite>(database());
             holder->exec("BEGIN IMMEDIATE");
             return holder;
         },
         "database is locked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::directory_entry& entry : fs::directory_iterator(data())) fs::remove_all(entry.path());
        make_database();
        const std::shared_ptr<void> spoiled = c.spoil();
        const std::string bytes = testing::read_file(database());

        std::string window;
        bool waited_for_the_user = false;
        const core::RunResult result = run_window([&] {
            window = wait_for_window();
            if (window.empty()) return;
            EXPECT_EQ(xdotool(x_.display(), {"getwindowname", window}), "Tindrel\n");
            // The program waits on the popup; nothing was written meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            waited_for_the_user =
                !xdotool(x_.display(), {"search", "--onlyvisible", "--name", "^Tindrel$"}).empty();
            EXPECT_EQ(testing::read_file(database()), bytes);
            press_return(window);
        });
        EXPECT_FALSE(window.empty()) << "no popup was shown\n" << result.stderr_text;
        EXPECT_TRUE(waited_for_the_user);
        ASSERT_FALSE(result.timed_out) << "the popup did not close on Return";
        EXPECT_EQ(result.status.returncode(), 1) << result.stderr_text;
        EXPECT_NE(result.stderr_text.find("tindrel: error: "), std::string::npos) << result.stderr_text;
        EXPECT_NE(result.stderr_text.find(c.message), std::string::npos) << result.stderr_text;
        const std::string text = log();
        EXPECT_NE(text.find("the start-up failure is shown in a popup"), std::string::npos) << text;
        EXPECT_NE(text.find(" CRITICAL [MainProcess:MainThread] Uncaught application exception"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_EQ(testing::read_file(database()), bytes);
    }
}

// After a start refused for a read-only database, making the file writable is all it takes: the
// next start opens the window.
TEST_F(WindowStartFailure, AReadOnlyDatabaseMadeWritableAgainStartsTheWindow) {
    make_database();
    fs::permissions(database(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const core::RunResult refused = run_window([&] {
        const std::string popup = wait_for_window();
        if (!popup.empty()) press_return(popup);
    });
    ASSERT_EQ(refused.status.returncode(), 1) << refused.stderr_text;

    fs::permissions(database(), fs::perms::owner_write, fs::perm_options::add);
    bool ran = false;
    const core::RunResult started = run_window(
        [&] {
            const std::string window = wait_for_window();
            ASSERT_FALSE(window.empty());
            // The main window stays up; no failure is told.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            ran = !xdotool(x_.display(), {"search", "--onlyvisible", "--name", "^Tindrel$"}).empty();
        },
        true);
    EXPECT_TRUE(ran) << started.stderr_text;
    EXPECT_TRUE(started.stopped) << started.status.describe() << started.stderr_text;
    const std::string text = log();
    EXPECT_EQ(text.find("attempt to write a readonly database"), std::string::npos) << text;
    EXPECT_EQ(testing::count_of(text, "Uncaught application exception"), 1u)
        << text;  // the refused start only
}

// No display, or no platform plugin that loads: Qt gives up, and the program ends with status 1,
// one clear error line and a log that says why; no abort.
TEST_F(WindowStart, WithoutADisplayEndsWithALoggedError) {
    const std::map<std::string, std::string> reasons = {
        {"", "could not connect to display"},
        {"xcb", "could not connect to display"},
        {"no-such-platform", "Could not find the Qt platform plugin \"no-such-platform\""},
    };
    for (const auto& [platform, reason] : reasons) {
        SCOPED_TRACE("QT_QPA_PLATFORM=" + platform);
        fs::remove_all(data());
        const auto result = start_window(cwd(), data(), platform, std::chrono::seconds(60));
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.status.exit_code, 1) << result.status.describe() << result.stderr_text;
        EXPECT_EQ(result.stderr_text.rfind("tindrel: error: Qt cannot go on: ", 0), 0u) << result.stderr_text;
        EXPECT_NE(result.stderr_text.find(reason), std::string::npos) << result.stderr_text;
        // One line, and nothing of Qt's own printing besides it.
        EXPECT_EQ(result.stderr_text.find('\n'), result.stderr_text.size() - 1) << result.stderr_text;
        const std::string text = log();
        EXPECT_NE(text.find(" [MainProcess:MainThread] qt message: "), std::string::npos) << text;
        EXPECT_NE(text.find(" CRITICAL [MainProcess:MainThread] Qt cannot go on, the window ends: "),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(reason), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace tindrel::app
