#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "core/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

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
        EXPECT_NE(text.find(" CRITICAL [MainProcess:MainThread] Qt cannot go on, the window ends: "), std::string::npos)
            << text;
        EXPECT_NE(text.find(reason), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace tindrel::app
