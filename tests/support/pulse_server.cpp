#include "support/pulse_server.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/text.h"

namespace tindrel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) text += (text.empty() ? "" : " ") + arg;
    return text;
}

std::string tail_of_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

int module_index_of(const std::string& output) {
    const std::string text(core::strip_blanks(output));
    try {
        return std::stoi(text);
    } catch (const std::exception&) {
        throw std::runtime_error("pactl load-module gave no module index: " + text);
    }
}

}  // namespace

bool PulseServer::program_available() {
    const char* path = std::getenv("PATH");
    return core::find_program("pulseaudio", path ? path : "/usr/bin:/bin").has_value();
}

PulseServer::PulseServer() {
    if (!program_available()) throw PulseServerUnavailable("the pulseaudio program is not installed");

    const fs::path runtime = folder_ / "runtime";
    const fs::path home = folder_ / "home";
    fs::create_directories(runtime);
    fs::create_directories(home);
    ::chmod(runtime.c_str(), 0700);
    const fs::path client_config = folder_ / "client.conf";
    std::ofstream(client_config) << "autospawn = no\n";
    const fs::path log = folder_ / "server.log";

    client_environment_ = {
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"PULSE_SERVER", "unix:" + (runtime / "pulse" / "native").string()},
        {"PULSE_CLIENTCONFIG", client_config.string()},
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
    };
    core::SpawnOptions spawn;
    spawn.argv = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n",
                  "--realtime=no", "--high-priority=no", "--use-pid-file=no", "--log-level=info", "--log-target=file:" + log.string(),
                  // Anonymous access: the cookie in the fresh home folder is then never needed.
                  "--load=module-native-protocol-unix auth-anonymous=1"};
    spawn.stdout_mode = core::StreamMode::null;
    spawn.stderr_mode = core::StreamMode::null;
    spawn.working_directory = folder_.path();
    spawn.set_environment = client_environment_;
    spawn.stop_grace = 2000ms;
    // The server itself listens where the clients look; an address inherited from outside is not its own.
    spawn.set_environment.erase("PULSE_SERVER");
    spawn.unset_environment = {"PULSE_SERVER"};
    daemon_ = std::make_unique<core::ChildProcess>(spawn);

    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (true) {
        if (auto ended = daemon_->poll()) {
            throw std::runtime_error("the private PulseAudio server ended at start (" + ended->describe() +
                                     "): " + tail_of_file(log));
        }
        try {
            if (run_client({"pactl", "info"}).status.success()) break;
        } catch (const core::ChildProcessError& error) {
            throw PulseServerUnavailable(std::string("pactl cannot be started: ") + error.what());
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the private PulseAudio server did not answer: " + tail_of_file(log));
        std::this_thread::sleep_for(50ms);
    }
}

PulseServer::~PulseServer() {
    if (daemon_ && !daemon_->poll()) daemon_->terminate(2000ms);
}

pid_t PulseServer::pid() const { return daemon_->pid(); }

bool PulseServer::running() const { return daemon_->running(); }

void PulseServer::kill() { daemon_->kill(); }

core::RunResult PulseServer::run_client(std::vector<std::string> argv) const {
    core::SpawnOptions spawn;
    spawn.argv = std::move(argv);
    spawn.set_environment = client_environment_;
    core::RunOptions options;
    options.timeout = 20s;
    return core::run_process(std::move(spawn), options);
}

std::string PulseServer::pactl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = run_client(argv);
    if (!result.status.success() || result.timed_out)
        throw std::runtime_error(joined(argv) + " failed (" + result.status.describe() + "): " + result.stderr_text);
    return result.stdout_text;
}

int PulseServer::load_null_sink(const std::string& name, int channels) {
    return module_index_of(pactl({"load-module", "module-null-sink", "sink_name=" + name,
                                  "channels=" + std::to_string(channels), "rate=16000"}));
}

int PulseServer::load_remap_source(const std::string& name, const std::string& master,
                                   const std::optional<std::string>& master_channel) {
    std::vector<std::string> arguments{"load-module", "module-remap-source", "master=" + master,
                                       "source_name=" + name};
    if (master_channel) {
        arguments.insert(arguments.end(),
                         {"channels=1", "channel_map=mono", "master_channel_map=" + *master_channel, "remix=no"});
    }
    return module_index_of(pactl(arguments));
}

void PulseServer::unload_module(int module_index) { pactl({"unload-module", std::to_string(module_index)}); }

void PulseServer::set_default_source(const std::string& name) { pactl({"set-default-source", name}); }

void PulseServer::set_default_sink(const std::string& name) { pactl({"set-default-sink", name}); }

std::string PulseServer::add_microphone(const std::string& name) {
    const std::string sink = name + "_input";
    load_null_sink(sink);
    load_remap_source(name, sink + ".monitor");
    set_default_source(name);
    return sink;
}

void PulseServer::play(const fs::path& file, const std::string& sink) const {
    const auto result = run_client({"paplay", "--device", sink, file.string()});
    if (!result.status.success() || result.timed_out)
        throw std::runtime_error("paplay " + file.string() + " failed: " + result.stderr_text);
}

std::unique_ptr<core::ChildProcess> PulseServer::start_playing(const fs::path& file, const std::string& sink) const {
    core::SpawnOptions spawn;
    spawn.argv = {"paplay", "--device", sink, file.string()};
    spawn.stdout_mode = core::StreamMode::null;
    spawn.stderr_mode = core::StreamMode::null;
    spawn.set_environment = client_environment_;
    spawn.stop_grace = 500ms;
    return std::make_unique<core::ChildProcess>(spawn);
}

std::string PulseServer::log_tail() const {
    // Every pactl call connects as a client: those lines would hide the ones that tell something.
    std::ifstream in(folder_ / "server.log");
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        if (line.find("client.c:") != std::string::npos || line.find("protocol-native.c:") != std::string::npos) continue;
        kept += line + "\n";
    }
    return kept.size() > 6000 ? kept.substr(kept.size() - 6000) : kept;
}

std::vector<std::string> PulseServer::source_names() const {
    std::vector<std::string> names;
    std::istringstream lines(pactl({"list", "short", "sources"}));
    for (std::string line; std::getline(lines, line);) {
        const auto first_tab = line.find('\t');
        if (first_tab == std::string::npos) continue;
        const auto second_tab = line.find('\t', first_tab + 1);
        names.push_back(line.substr(first_tab + 1, second_tab - first_tab - 1));
    }
    return names;
}

}  // namespace tindrel::testing
