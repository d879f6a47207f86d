/*
 * Answers questions about other processes from their text files under /proc, polling every 20 ms
 * where a state has to be waited for, and runs short helper programs through the core process
 * functions.
 */
#include "support/processes.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/child_process.h"

namespace tindrel::testing {

bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses and may hold anything.
    auto close = line.rfind(')');
    // The last parenthesis ends the name: in "7 (a) b) Z 1" it is the one before " Z", and the
    // state stands two characters after it.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

pid_t ended_process_id() {
    core::SpawnOptions spawn;
    spawn.argv = {"true"};
    core::ChildProcess child(spawn);
    // Reaping frees the id; the child object still remembers it.
    child.wait();
    return child.pid();
}

bool wait_until_gone(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        if (process_gone(pid)) return true;
        ::usleep(20'000);
    }
    return false;
}

namespace {

// The process's ignored-signals mask ("SigIgn:" of /proc/<pid>/status), 0 when unreadable.
unsigned long long ignored_signals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    }
    return 0;
}

}  // namespace

bool wait_until_ignoring(pid_t pid, int signal) {
    // Signal n is bit n - 1 of the mask: SIGTERM, 15, is 0x4000.
    const unsigned long long bit = 1ULL << (signal - 1);
    for (int i = 0; i < 1000; ++i) {
        // Checked first, since an ended process would otherwise cost the full wait.
        if (process_gone(pid)) return false;
        if (ignored_signals(pid) & bit) return true;
        ::usleep(20'000);
    }
    return false;
}

void run_tool(std::vector<std::string> argv) {
    // Copied now because argv is moved away before a failure can be reported.
    const std::string program = argv.front();
    core::SpawnOptions spawn;
    spawn.argv = std::move(argv);
    core::RunOptions run;
    run.timeout = std::chrono::seconds(60);
    const auto result = core::run_process(std::move(spawn), run);
    if (!result.status.success()) {
        throw std::runtime_error(program + " failed (" + result.status.describe() +
                                 "): " + result.stderr_text);
    }
}

}  // namespace tindrel::testing
