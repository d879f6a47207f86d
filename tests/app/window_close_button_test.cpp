// The real program under Xvfb, closed as a window manager's close button does (WM_DELETE_WINDOW):
// the close runs, the loop's status 0 is the process's, and none of its processes is left, also
// when the store's file was removed or made read-only meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/child_process.h"
#include "support/delete_window.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

namespace tindrel::app {
namespace {

namespace fs = std::filesystem;

std::string xdotool(const std::string& display, const std::vector<std::string>& args) {
    core::SpawnOptions spawn;
    spawn.argv = {"xdotool"};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.set_environment = {{"DISPLAY", display}};
    core::RunOptions options;
    options.timeout = std::chrono::seconds(20);
    return core::run_process(spawn, options).stdout_text;
}

// The processes whose environment names `data_dir` as their data directory, each as its id and
// command line.
std::vector<std::string> processes_of(const fs::path& data_dir) {
    const std::string mark = "TINDREL_DATA_DIR=" + data_dir.string();
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\0', at);
            if (text.compare(at, end == std::string::npos ? std::string::npos : end - at, mark) == 0) {
                std::string command = testing::read_file(entry.path() / "cmdline");
                std::replace(command.begin(), command.end(), '\0', ' ');
                found.push_back(name + ": " + command);
            }
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    return found;
}

// What happens to the store's file while the window is open.
enum class StoreFile { kept, removed, read_only };

// Closed as it is, and with its store file removed or made read-only behind its back: the close
// stays bounded, ends with status 0 and leaves no process; a store that can no longer keep what
// it holds is named in the log.
TEST(WindowCloseButton, ClosingTheWindowEndsTheProgramWithStatusZeroAndNothingLeft) {
    testing::VirtualXServer x;
    for (const StoreFile store : {StoreFile::kept, StoreFile::removed, StoreFile::read_only}) {
        SCOPED_TRACE(static_cast<int>(store));
        testing::TempDir root;
        const fs::path data = root.path() / "data";
        fs::create_directories(root.path() / "cwd");
        core::SpawnOptions spawn;
        spawn.argv = {"tindrel"};
        spawn.executable = TINDREL_EXECUTABLE;
        spawn.set_environment = {{"TINDREL_DATA_DIR", data.string()},
                                 {"QT_QPA_PLATFORM", "xcb"},
                                 {"DISPLAY", x.display()},
                                 {"HOME", (root.path() / "home").string()},
                                 // A session bus that is not there: without any, the D-Bus library
                                 // would start one of its own for the credential store, which outlives
                                 // the program and, with no home folder, costs seconds per request.
                                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root.path() / "no-bus").string()}};
        spawn.unset_environment = {"WAYLAND_DISPLAY"};
        spawn.working_directory = root.path() / "cwd";
        core::ChildProcess program(spawn);

        std::string window;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (window.empty() && program.running() && std::chrono::steady_clock::now() < deadline) {
            window = xdotool(x.display(), {"search", "--onlyvisible", "--name", "^Tindrel$"});
            if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_FALSE(window.empty()) << "the window never showed";
        const fs::path database = data / "transcripts.sqlite3";
        ASSERT_TRUE(fs::exists(database));
        if (store == StoreFile::removed) fs::remove(database);
        if (store == StoreFile::read_only) fs::permissions(database, fs::perms::owner_read);
        // Root may write any file: to the program, run as this user, the file is only read-only
        // when this user may not write it.
        const bool unwritable = ::faccessat(AT_FDCWD, database.c_str(), W_OK, AT_EACCESS) != 0;
        const auto closed_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(testing::send_delete_window(x.display(), std::stoul(window.substr(0, window.find('\n')))));

        const std::optional<core::ExitStatus> status = program.wait_for(std::chrono::seconds(30));
        ASSERT_TRUE(status.has_value()) << "the program did not end after its window was closed";
        EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(10));
        EXPECT_EQ(status->returncode(), 0);
        EXPECT_EQ(processes_of(data), std::vector<std::string>{});
        const std::string log = testing::read_file(data / "logs" / "tindrel.log");
        EXPECT_EQ(log.find("failed during window teardown"), std::string::npos) << log;
        const std::string named = "store file " + database.string();
        if (store == StoreFile::removed) {
            EXPECT_NE(log.find(named + " is gone at close"), std::string::npos) << log;
        } else if (store == StoreFile::read_only && unwritable) {
            EXPECT_NE(log.find(named + " is read-only at close"), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find(named), std::string::npos) << log;
        }
    }
}

}  // namespace
}  // namespace tindrel::app
