// The real program under Xvfb, closed as a window manager's close button does (WM_DELETE_WINDOW):
// the close runs, the loop's status 0 is the process's, and none of its processes is left.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/child_process.h"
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

// What a close button sends: a WM_PROTOCOLS client message naming WM_DELETE_WINDOW.
void send_delete_window(const std::string& display_name, unsigned long window) {
    Display* display = XOpenDisplay(display_name.c_str());
    ASSERT_NE(display, nullptr);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
}

// The processes whose environment names `data_dir` as their data directory.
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
                found.push_back(name);
            }
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    return found;
}

TEST(WindowCloseButton, ClosingTheWindowEndsTheProgramWithStatusZeroAndNothingLeft) {
    testing::TempDir root;
    testing::VirtualXServer x;
    const fs::path data = root.path() / "data";
    fs::create_directories(root.path() / "cwd");
    core::SpawnOptions spawn;
    spawn.argv = {"tindrel"};
    spawn.executable = TINDREL_EXECUTABLE;
    spawn.set_environment = {{"TINDREL_DATA_DIR", data.string()},
                             {"QT_QPA_PLATFORM", "xcb"},
                             {"DISPLAY", x.display()},
                             {"HOME", (root.path() / "home").string()}};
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
    send_delete_window(x.display(), std::stoul(window.substr(0, window.find('\n'))));

    const std::optional<core::ExitStatus> status = program.wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the program did not end after its window was closed";
    EXPECT_EQ(status->returncode(), 0);
    EXPECT_TRUE(processes_of(data).empty());
    const std::string log = testing::read_file(data / "logs" / "tindrel.log");
    EXPECT_EQ(log.find("failed during window teardown"), std::string::npos) << log;
}

}  // namespace
}  // namespace tindrel::app
