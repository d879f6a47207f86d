// The close half of the chat search benchmark (tools/bench-chat-search): the real program on the X
// server of $DISPLAY, with capture running on a private sound server where espeak-ng speech plays
// into the microphone and the call's sink, and a model download from a loopback hub serving at
// about 1.3 MB/s, both started by the program's benchmark aid TINDREL_BENCH_CLOSE_SERVICES
// (src/ui/close_services_benchmark.h). Once both run, the window is closed as a close button does
// (WM_PROTOCOLS / WM_DELETE_WINDOW) and the program's exit awaited.
//   tindrel_close_bench PROGRAM DATA_DIR
// Prints the aid's line, then {"close_to_exit_s", "exit_status", "children_left"}: seconds from the
// close message to the exit, the program's exit status (minus the signal that ended it), and how
// many of the processes the program had started before the close still ran after its exit (this
// benchmark adopts them as the subreaper). Asserts nothing.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_main.h"
#include "core/child_process.h"
#include "support/delete_window.h"
#include "support/fake_hub.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* USAGE = "usage: tindrel_close_bench PROGRAM DATA_DIR";
constexpr std::int64_t DOWNLOAD_SIZE = 1024LL * 1024 * 1024;
constexpr auto SERVICES_LIMIT = 120s;
constexpr auto EXIT_LIMIT = 60s;

// The parent id and whether the process still runs (a zombie runs nothing); absent when gone.
struct ProcessState {
    pid_t parent = 0;
    bool running = false;
};
std::optional<ProcessState> process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    ProcessState found;
    rest >> state >> found.parent;
    found.running = state != 'Z' && state != 'X';
    return found;
}

// Every running process below `root`.
std::set<pid_t> descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (const auto state = process_state(pid); state && state->running) parents.emplace_back(pid, state->parent);
    }
    std::set<pid_t> found;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parents) {
            if ((parent == root || found.contains(parent)) && found.insert(pid).second) grew = true;
        }
    }
    return found;
}

// Reaps whatever this process adopted and has ended.
void reap_adopted() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// One line of the child's standard output, waited for until the deadline.
std::optional<std::string> read_line(int fd, Clock::time_point deadline, std::string& pending) {
    while (true) {
        if (const auto end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) return std::nullopt;
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return std::nullopt;
        pending.append(buffer, static_cast<std::size_t>(got));
    }
}

void run_tool(std::vector<std::string> argv) {
    tindrel::core::SpawnOptions spawn;
    spawn.argv = std::move(argv);
    tindrel::core::RunOptions options;
    options.timeout = 60s;
    const auto result = tindrel::core::run_process(spawn, options);
    if (!result.status.success()) throw std::runtime_error(spawn.argv.front() + ": " + result.stderr_text);
}

int run(const fs::path& program_path, const fs::path& data) {
    // Processes the program leaves behind are adopted by this one, to be seen and reaped.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    tindrel::testing::TempDir scratch;

    tindrel::testing::PulseServer server;
    server.load_null_sink("call");
    server.set_default_sink("call");
    const std::string microphone_input = server.add_microphone("microphone");
    const fs::path speech = scratch.path() / "speech.wav";
    run_tool({"espeak-ng", "-w", speech.string(),
              "We keep talking while the window closes, one sentence after another, about the quarterly "
              "numbers, the contract, the delivery dates and everything else that is still open. Then we "
              "go through the list once more, slowly, item by item, so that nobody misses anything."});
    const auto mic_player = server.start_playing(speech, microphone_input);
    const auto remote_player = server.start_playing(speech, "call");

    tindrel::testing::FakeHub hub;
    tindrel::testing::FakeHubFile file;
    file.repo_id = "bench/close";
    file.path = "model.bin";
    file.generated_size = DOWNLOAD_SIZE;
    file.etag = tindrel::testing::FakeHub::generated_sha256_hex(DOWNLOAD_SIZE);
    hub.add_file(file);
    tindrel::testing::FakeHubFault slow;
    slow.piece_delay = 50ms;
    hub.set_fault(file.repo_id, file.path, slow);

    tindrel::core::SpawnOptions spawn;
    spawn.argv = {"tindrel"};
    spawn.executable = program_path;
    spawn.stdout_mode = tindrel::core::StreamMode::pipe;
    spawn.set_environment = server.client_environment();
    spawn.set_environment["TINDREL_DATA_DIR"] = data.string();
    spawn.set_environment["TINDREL_BENCH_CLOSE_SERVICES"] = hub.endpoint();
    spawn.set_environment["QT_QPA_PLATFORM"] = "xcb";
    spawn.unset_environment = {"WAYLAND_DISPLAY", "TINDREL_BENCH_OPEN_DIALOG"};
    spawn.working_directory = scratch.path();
    tindrel::core::ChildProcess child(spawn);

    std::string pending;
    const auto started = read_line(child.stdout_pipe().get(), Clock::now() + SERVICES_LIMIT, pending);
    if (!started) throw std::runtime_error("the program did not report its capture and download running");
    std::printf("%s\n", started->c_str());
    std::fflush(stdout);
    const auto aid = nlohmann::json::parse(*started);
    const std::set<pid_t> before_close = descendants(child.pid());

    const auto closed_at = Clock::now();
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || !tindrel::testing::send_delete_window(display, aid.at("window_id").get<unsigned long>()))
        throw std::runtime_error("cannot open the X display");
    const std::optional<tindrel::core::ExitStatus> status = child.wait_for(EXIT_LIMIT);
    const double close_to_exit = std::chrono::duration<double>(Clock::now() - closed_at).count();

    int left = 0;
    for (const pid_t pid : before_close) {
        if (const auto state = process_state(pid); state && state->running) {
            ++left;
            ::kill(pid, SIGKILL);
        }
    }
    reap_adopted();
    const nlohmann::ordered_json figures{
        {"close_to_exit_s", std::round(close_to_exit * 1000.0) / 1000.0},
        {"exit_status", status ? nlohmann::json(status->returncode()) : nlohmann::json(nullptr)},
        {"children_left", left}};
    std::printf("%s\n", figures.dump().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tindrel::bench::bench_main("tindrel_close_bench", USAGE, [&] {
        tindrel::bench::CommandLine line(argc, argv);
        if (!line.more()) throw tindrel::bench::UsageError("the program is missing");
        const fs::path program(line.next());
        if (!line.more()) throw tindrel::bench::UsageError("the data folder is missing");
        const fs::path data(line.next());
        if (line.more()) throw tindrel::bench::UsageError("too many arguments");
        return run(program, data);
    });
}
