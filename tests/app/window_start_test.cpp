#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/child_process.h"
#include "support/temp_dir.h"

namespace tindrel::app {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts the real program without an action, on Qt's offscreen platform, and stops it after a
// moment; returns what it printed and how it ended.
core::RunResult start_window(const fs::path& data_dir, std::chrono::milliseconds run_for) {
    core::SpawnOptions spawn;
    spawn.argv = {"tindrel"};
    spawn.executable = TINDREL_EXECUTABLE;
    spawn.set_environment = {{"TINDREL_DATA_DIR", data_dir.string()}, {"QT_QPA_PLATFORM", "offscreen"}};
    spawn.unset_environment = {"DISPLAY", "WAYLAND_DISPLAY"};
    core::RunOptions options;
    options.timeout = run_for;
    return core::run_process(spawn, options);
}

TEST(WindowStart, AFreshDataDirectoryGetsTheDatabaseAndTheLog) {
    testing::TempDir root;
    const auto result = start_window(root / "data", std::chrono::seconds(3));
    EXPECT_TRUE(result.timed_out) << "the window should still be running: " << result.stderr_text;
    EXPECT_TRUE(fs::is_regular_file(root / "data" / "transcripts.sqlite3"));
    EXPECT_TRUE(fs::is_regular_file(root / "data" / "logs" / "tindrel.log"));
}

TEST(WindowStart, AStoreThatCannotOpenEndsWithAnErrorThatIsLogged) {
    testing::TempDir root;
    // A folder where the database file should be: the store cannot open it.
    fs::create_directories(root / "data" / "transcripts.sqlite3");
    const auto result = start_window(root / "data", std::chrono::seconds(60));
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status.returncode(), 1) << result.stderr_text;
    EXPECT_NE(result.stderr_text.find("tindrel: error: "), std::string::npos) << result.stderr_text;
    const std::string log = read_file(root / "data" / "logs" / "tindrel.log");
    EXPECT_NE(log.find(" CRITICAL [MainProcess:MainThread] Uncaught application exception"), std::string::npos) << log;
}

}  // namespace
}  // namespace tindrel::app
