#include "support/x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <stdexcept>

#include "core/child_process.h"

namespace tindrel::testing {

namespace {

constexpr int DISPLAY_FD_IN_CHILD = 3;
constexpr auto READY_WAIT = std::chrono::seconds(60);
constexpr int FIRST_DISPLAY = 100;
constexpr int LAST_DISPLAY = 9999;
constexpr int START_ATTEMPTS = 20;

// Starts Xvfb on display `number`; its number once it is ready, or nothing when it ended first
// (the display was taken).
std::optional<std::string> start_on(int number, const std::string& screen,
                                    std::unique_ptr<core::ChildProcess>& process) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("Xvfb: no pipe for its display number");
    core::UniqueFd read_end(ends[0]);
    core::UniqueFd write_end(ends[1]);

    core::SpawnOptions spawn;
    // -displayfd: the server writes the number once it is ready to take clients.
    spawn.argv = {"Xvfb",   ":" + std::to_string(number), "-displayfd", std::to_string(DISPLAY_FD_IN_CHILD),
                  "-screen", "0", screen, "-nolisten", "tcp"};
    spawn.stdout_mode = core::StreamMode::null;
    spawn.stderr_mode = core::StreamMode::null;
    spawn.pass_fds = {{write_end.get(), DISPLAY_FD_IN_CHILD}};
    process = std::make_unique<core::ChildProcess>(spawn);
    write_end.reset();

    std::string reported;
    const auto deadline = std::chrono::steady_clock::now() + READY_WAIT;
    while (reported.empty() || reported.back() != '\n') {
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
        if (got <= 0) {
            process->wait();
            process.reset();
            return std::nullopt;
        }
        reported.append(buffer, static_cast<std::size_t>(got));
    }
    reported.pop_back();
    return reported;
}

}  // namespace

VirtualXServer::VirtualXServer(const std::string& screen) {
    // A display number drawn at random, not the lowest free one: window tests run side by side,
    // and a server taking the number of one still shutting down was left without clients (the
    // old one's lock and sockets go away after it stopped listening).
    std::mt19937 draw(std::random_device{}());
    std::uniform_int_distribution<int> numbers(FIRST_DISPLAY, LAST_DISPLAY);
    for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
        if (const auto number = start_on(numbers(draw), screen, process_)) {
            display_ = ":" + *number;
            return;
        }
    }
    throw std::runtime_error("Xvfb found no free display");
}

VirtualXServer::~VirtualXServer() {
    if (process_) process_->terminate(std::chrono::seconds(5));
}

}  // namespace tindrel::testing
