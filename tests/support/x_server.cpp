#include "support/x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "core/child_process.h"

namespace tindrel::testing {

namespace {

constexpr int DISPLAY_FD_IN_CHILD = 3;
constexpr auto READY_WAIT = std::chrono::seconds(60);

}  // namespace

VirtualXServer::VirtualXServer(const std::string& screen) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("Xvfb: no pipe for its display number");
    core::UniqueFd read_end(ends[0]);
    core::UniqueFd write_end(ends[1]);

    core::SpawnOptions spawn;
    // -displayfd: the server takes the first free display and writes its number when it is ready.
    // -noreset: by default the server resets whenever its last client leaves (each xdotool call,
    // each program a test closes), and a client connecting during a reset is turned away.
    spawn.argv = {"Xvfb",      "-displayfd", std::to_string(DISPLAY_FD_IN_CHILD), "-screen", "0", screen,
                  "-nolisten", "tcp",        "-noreset"};
    spawn.stdout_mode = core::StreamMode::null;
    spawn.stderr_mode = core::StreamMode::null;
    spawn.pass_fds = {{write_end.get(), DISPLAY_FD_IN_CHILD}};
    process_ = std::make_unique<core::ChildProcess>(spawn);
    write_end.reset();

    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + READY_WAIT;
    while (number.empty() || number.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("Xvfb did not report its display in time");
        pollfd ready{read_end.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) continue;
        char buffer[32];
        const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw std::runtime_error("Xvfb ended before it reported its display");
        number.append(buffer, static_cast<std::size_t>(got));
    }
    number.pop_back();
    display_ = ":" + number;
}

VirtualXServer::~VirtualXServer() {
    if (process_) process_->terminate(std::chrono::seconds(5));
}

}  // namespace tindrel::testing
