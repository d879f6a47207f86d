/*
 * Runs a private PulseAudio daemon and drives it with the command-line clients pactl, paplay and
 * pacat, each started with an environment that points at the daemon's own socket. The server's
 * constructor returns only when a client gets an answer, so later calls can load modules at once.
 * A real-time feed adds two threads around one pacat process: one writes samples to its input by
 * the clock, the other reads its messages to learn when the stream started or ran dry. The WAV
 * reader at the end stands alone.
 */
#include "support/pulse_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/text.h"
#include "core/wall_clock.h"

namespace tindrel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every sink made here runs at the capture's own rate, so that what a test plays into it is
// recorded without resampling.
constexpr const char* SINK_RATE = "rate=16000";

std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) text += (text.empty() ? "" : " ") + arg;
    return text;
}

// Gives the last 2000 bytes at most, and an empty string when the file cannot be read, so it can
// be used while another error is being reported.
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
        // stoi throws on text without a leading number; the catch turns that into an error that
        // shows what pactl printed.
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

// When this throws, the destructor does not run, but the members already built are destroyed in
// reverse order: the daemon handle goes before the folder that holds its socket and log.
PulseServer::PulseServer() {
    if (!program_available()) throw PulseServerUnavailable("the pulseaudio program is not installed");

    const fs::path runtime = folder_ / "runtime";
    const fs::path home = folder_ / "home";
    fs::create_directories(runtime);
    fs::create_directories(home);
    ::chmod(runtime.c_str(), 0700);
    const fs::path client_config = folder_ / "client.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a client reads it. Without this setting a client that finds no server could start one of its
    // own.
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
    // The negative idle time keeps the server alive between clients, and "-n" skips the default
    // startup script, so the only modules are the one loaded here and those a test loads.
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
    // Erasing the entry above only stops this code from setting the variable; one inherited from
    // the test program has to be removed as well.
    spawn.unset_environment = {"PULSE_SERVER"};
    daemon_ = std::make_unique<core::ChildProcess>(spawn);

    // The limit is tested between attempts, and one attempt may take up to the client timeout of
    // 20 s, so the total wait can exceed 15 s.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (true) {
        // Looked at before each attempt, so a server that ends at start is reported at once with
        // its log instead of after the deadline.
        if (auto ended = daemon_->poll()) {
            throw std::runtime_error("the private PulseAudio server ended at start (" + ended->describe() +
                                     "): " + tail_of_file(log));
        }
        try {
            // A failing pactl is normal here until the server's socket exists, so it only leads to
            // another try.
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
    // poll() yields a status for a server that has already ended, for example through kill(), and
    // then nothing is left to terminate.
    if (daemon_ && !daemon_->poll()) daemon_->terminate(2000ms);
}

pid_t PulseServer::pid() const { return daemon_->pid(); }

bool PulseServer::running() const { return daemon_->running(); }

void PulseServer::kill() { daemon_->kill(); }

// Hands back failures instead of throwing, because callers differ: the start loop tries again,
// while pactl() and play() throw. The 20 s limit also covers playback, so play() suits only
// shorter files; start_playing() sets no such limit.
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
                                  "channels=" + std::to_string(channels), SINK_RATE}));
}

int PulseServer::load_remap_source(const std::string& name, const std::string& master,
                                   const std::optional<std::string>& master_channel) {
    std::vector<std::string> arguments{"load-module", "module-remap-source", "master=" + master,
                                       "source_name=" + name};
    if (master_channel) {
        // For "front-left" this makes a mono source fed by that one channel of the master;
        // "remix=no" keeps the other channels from being mixed into it.
        arguments.insert(arguments.end(),
                         {"channels=1", "channel_map=mono", "master_channel_map=" + *master_channel, "remix=no"});
    }
    return module_index_of(pactl(arguments));
}

int PulseServer::load_combine_sink(const std::string& name, const std::vector<std::string>& slaves, int channels) {
    std::string slave_list;
    for (const std::string& slave : slaves) slave_list += (slave_list.empty() ? "" : ",") + slave;
    return module_index_of(pactl({"load-module", "module-combine-sink", "sink_name=" + name, "slaves=" + slave_list,
                                  "adjust_time=0", "channels=" + std::to_string(channels), SINK_RATE}));
}

void PulseServer::unload_module(int module_index) { pactl({"unload-module", std::to_string(module_index)}); }

void PulseServer::set_default_source(const std::string& name) { pactl({"set-default-source", name}); }

void PulseServer::set_default_sink(const std::string& name) { pactl({"set-default-sink", name}); }

// The order matters: the source is built on the sink's monitor, and only an existing source can
// become the default. "mic" gives the sink "mic_input" and the source "mic" over
// "mic_input.monitor".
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

// The caller owns the process. Its output and errors are discarded, so a playback that fails shows
// only in its exit status.
std::unique_ptr<core::ChildProcess> PulseServer::start_playing(const fs::path& file, const std::string& sink) const {
    core::SpawnOptions spawn;
    spawn.argv = {"paplay", "--device", sink, file.string()};
    spawn.stdout_mode = core::StreamMode::null;
    spawn.stderr_mode = core::StreamMode::null;
    spawn.set_environment = client_environment_;
    spawn.stop_grace = 500ms;
    return std::make_unique<core::ChildProcess>(spawn);
}

int PulseServer::load_suspend_on_idle(int seconds) {
    return module_index_of(
        pactl({"load-module", "module-suspend-on-idle", "timeout=" + std::to_string(seconds)}));
}

std::vector<std::string> PulseServer::suspended_sinks() const {
    std::vector<std::string> names;
    std::istringstream lines(pactl({"list", "short", "sinks"}));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        // Cells are split at tabs alone because the sample format holds blanks: in "3, call,
        // module-null-sink.c, s16le 2ch 16000Hz, SUSPENDED", with tabs for the commas, field 1 is
        // the name and field 4 the state.
        for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
        if (fields.size() >= 5 && fields[4] == "SUSPENDED") names.push_back(fields[1]);
    }
    return names;
}

std::string PulseServer::log_tail() const {
    // Every pactl call connects as a client: those lines would hide the ones that tell something.
    std::ifstream in(folder_ / "server.log");
    // Lines are filtered before the text is cut, so the 6000 bytes returned hold only lines worth
    // reading.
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
        // With tabs at 1 and 5, as in a row that starts "1", "mic", this takes 3 characters from
        // position 2. Without a second tab the length becomes huge and substr stops at the end of
        // the line.
        names.push_back(line.substr(first_tab + 1, second_tab - first_tab - 1));
    }
    return names;
}

// The writing thread's state, shared with the thread so that it outlives a feed that is dropped.
struct RealTimeFeed::Writer {
    std::vector<std::uint8_t> pcm;
    std::size_t step_bytes = 0;
    double step_seconds = 0.01;
    double lead_seconds = 0.0;
    // Borrowed: the pacat process object owns this pipe end, so the thread must be joined before
    // that end is closed.
    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::thread thread;

    void run(double started_at) {
        // Each due time is computed from the start and the step number, not from the previous
        // write, so one late wake-up does not delay the steps after it. With a lead of 2.05 s,
        // steps 0 to 205 are already due at the start and go out without sleeping; then one
        // follows every 10 ms.
        for (std::size_t at = 0, step = 0; at < pcm.size() && !stop.load(); at += step_bytes, ++step) {
            // A little ahead of its time, which the stream's buffer (and the pipe) hold: the stream
            // plays at its own pace, and a writer that is scheduled late does not starve it.
            const double due = started_at + static_cast<double>(step) * step_seconds - lead_seconds;
            const double wait = due - core::wall_clock_seconds();
            if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
            // The last step may be shorter than the others.
            const std::size_t size = std::min(step_bytes, pcm.size() - at);
            // A failed write means the player no longer reads, so the rest of the samples is
            // dropped.
            if (!core::write_all_no_sigpipe(fd, pcm.data() + at, size)) break;
        }
        done.store(true);
    }
};

// pacat's verbose messages, read as they come so that the moment the server started the stream is
// known: the server tells the player when it first takes audio from the stream to play.
struct RealTimeFeed::Messages {
    // Owned by the reading thread, which closes it when the messages end.
    int fd = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    // Holds the first start only; a restart after the stream ran dry leaves it unchanged.
    std::optional<double> started_at;
    bool ended = false;
    std::thread thread;

    void run() {
        char buffer[512];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            // Taken before the lock, so that a thread holding the mutex cannot make the start look
            // later than it was.
            const double now = core::wall_clock_seconds();
            std::lock_guard lock(mutex);
            text.append(buffer, static_cast<std::size_t>(got));
            // The whole text is searched, not just the new piece, because one read may end in the
            // middle of the phrase.
            if (!started_at && text.find("Stream started.") != std::string::npos) started_at = now;
            changed.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(mutex);
        // Wakes waiting callers when pacat ends without the message they hope for, so they need
        // not sit out their time limits.
        ended = true;
        changed.notify_all();
    }
};

RealTimeFeed::RealTimeFeed(const PulseServer& server, const std::string& sink, std::vector<std::uint8_t> pcm,
                           int rate, int channels, int latency_ms) {
    const std::size_t frame_bytes = static_cast<std::size_t>(channels) * 2;
    // Counts whole frames: 64000 bytes in two channels at 16000 Hz are 16000 frames of 4 bytes,
    // which is 1 second.
    seconds_ = static_cast<double>(pcm.size() / frame_bytes) / rate;
    // The object's address sets this feed apart from others alive in the same process, so the
    // search in the stream listing below finds its own stream.
    const std::string client = "tindrel-feed-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
    core::SpawnOptions spawn;
    // Verbose, pacat tells when the server started its stream and when the stream ran dry.
    spawn.argv = {"pacat",
                  "--verbose",
                  "--playback",
                  "--device",
                  sink,
                  "--latency-msec=" + std::to_string(latency_ms),
                  "--format=s16le",
                  "--rate",
                  std::to_string(rate),
                  "--channels",
                  std::to_string(channels),
                  "--raw",
                  "--client-name=" + client,
                  "--stream-name=" + client};
    spawn.stdin_mode = core::StreamMode::pipe;
    spawn.stdout_mode = core::StreamMode::null;
    spawn.stderr_mode = core::StreamMode::pipe;
    spawn.set_environment = server.client_environment();
    spawn.stop_grace = std::chrono::milliseconds(500);
    pacat_ = std::make_unique<core::ChildProcess>(spawn);
    messages_ = std::make_shared<Messages>();
    // The descriptor is released from the process object, so that the reading thread alone closes
    // it.
    messages_->fd = pacat_->stderr_pipe().release();
    // The thread's copy of the shared pointer keeps the state alive for as long as it runs.
    messages_->thread = std::thread([messages = messages_] { messages->run(); });

    // The samples start only once the stream exists: written earlier, they would wait in the pipe
    // for the connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::vector<std::string> listing{"list", "sink-inputs"};
    try {
        while (server.pactl(listing).find(client) == std::string::npos) {
            if (pacat_->poll()) throw std::runtime_error("pacat ended before its stream was connected");
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("pacat did not connect");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } catch (...) {
        // The destructor will not run for a half-built feed, so this cleans up in its place. pacat
        // goes first: its end closes the message pipe, which lets the reading thread finish and
        // the join return.
        pacat_->terminate(std::chrono::milliseconds(500));
        messages_->thread.join();
        throw;
    }
    writer_ = std::make_shared<Writer>();
    writer_->pcm = std::move(pcm);
    // One step is 10 ms: at 16000 Hz with two channels, 160 frames or 640 bytes. The rate must be
    // at least 100, or the step would be 0 and never advance; a multiple of 100 keeps the pace
    // exact.
    writer_->step_bytes = static_cast<std::size_t>(rate / 100) * frame_bytes;
    writer_->fd = pacat_->stdin_pipe().get();
    // The stream starts once its buffer holds the latency asked for: the lead fills it at once.
    writer_->lead_seconds = latency_ms / 1000.0 + 0.05;
    // The same moment is the writer's time zero, from which all its due times are counted.
    first_written_at_ = core::wall_clock_seconds();
    writer_->thread = std::thread([writer = writer_, at = first_written_at_] { writer->run(at); });
}

RealTimeFeed::~RealTimeFeed() {
    if (writer_) {
        // The writer is stopped and joined before pacat is ended, as it writes into a pipe that
        // the pacat object owns. The flag is looked at once per step, so a sleeping writer first
        // finishes its wait and one more write.
        writer_->stop.store(true);
        if (writer_->thread.joinable()) writer_->thread.join();
    }
    if (pacat_ && !pacat_->poll()) pacat_->terminate(std::chrono::milliseconds(500));
    // pacat has ended, so its messages end too.
    if (messages_ && messages_->thread.joinable()) messages_->thread.join();
}

double RealTimeFeed::started_at() const {
    std::unique_lock lock(messages_->mutex);
    // Returns at once when the start is already known. If pacat ends first, the wait is cut short
    // and the missing value becomes the exception below.
    messages_->changed.wait_for(lock, std::chrono::seconds(20),
                                [&] { return messages_->started_at.has_value() || messages_->ended; });
    if (!messages_->started_at) throw std::runtime_error("the server never started the player's stream");
    return *messages_->started_at;
}

void RealTimeFeed::wait_written() {
    // After the first join the thread is no longer joinable, so calling this again, or destroying
    // the feed afterwards, does nothing more here.
    if (writer_->thread.joinable()) writer_->thread.join();
}

void RealTimeFeed::wait() {
    wait_written();
    // End of input makes pacat play what it still holds and exit. Closed before the writer is
    // done, it would cut the audio short. The wait after it is bounded and its result unused, so
    // this returns even if pacat is still running.
    pacat_->close_stdin();
    pacat_->wait_for(std::chrono::seconds(20));
}

// While pacat runs, this counts the gaps known so far; the wait below applies only after it has
// ended.
int RealTimeFeed::underruns() const {
    std::unique_lock lock(messages_->mutex);
    // Once pacat has ended, all it said is read within moments.
    if (!pacat_->running())
        messages_->changed.wait_for(lock, std::chrono::seconds(2), [&] { return messages_->ended; });
    const std::string& text = messages_->text;
    // The stream also runs dry once the last sample is played: only a stop after which the stream
    // started again (when more audio had come) is a gap.
    int count = 0;
    // For the messages started, underrun, started, underrun the count is 1: the first underrun has
    // a start after it, the second does not.
    for (auto at = text.find("Stream underrun."); at != std::string::npos; at = text.find("Stream underrun.", at + 1))
        if (text.find("Stream started.", at) != std::string::npos) ++count;
    return count;
}

// Walks the file's chunks until the sample data is found, skipping those it does not know. A file
// that cannot be opened reads as empty and is rejected like any other that lacks the RIFF and WAVE
// marks.
WavPcm read_wav(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Neither this nor u16 checks bounds; the loop condition and the chunk tests make sure the
    // bytes exist before they are read.
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
               static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
               static_cast<std::uint32_t>(bytes[at + 3]) << 24;
    };
    auto u16 = [&](std::size_t at) {
        return static_cast<int>(bytes[at]) | static_cast<int>(bytes[at + 1]) << 8;
    };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        throw std::runtime_error("not a WAV file: " + file.string());
    WavPcm wav;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint32_t size = u32(at + 4);
        const std::size_t body = at + 8;
        // Within the chunk body the channel count is at offset 2, the sample rate at 4 and the
        // bits per sample at 14, hence at least 16 bytes.
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && body + 16 <= bytes.size()) {
            wav.channels = u16(body + 2);
            wav.rate = static_cast<int>(u32(body + 4));
            if (u16(body + 14) != 16) throw std::runtime_error("not a 16-bit WAV file: " + file.string());
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            // A data size larger than the file, as a writer that could not go back to its header
            // may leave, is cut to the bytes present.
            const std::size_t end = std::min(bytes.size(), body + size);
            wav.pcm.assign(bytes.begin() + static_cast<std::ptrdiff_t>(body),
                           bytes.begin() + static_cast<std::ptrdiff_t>(end));
            // Reading stops here, so the format chunk has to come before the data; otherwise the
            // check below throws.
            break;
        }
        // Chunks start at even offsets: one at 12 with 5 bytes has its body at 20, and the next
        // starts at 26, not 25.
        at = body + size + (size & 1U);
    }
    // Only the format is required: a file with a format but no data chunk comes back with no
    // samples and no error.
    if (wav.rate <= 0 || wav.channels <= 0)
        throw std::runtime_error("a WAV file without a format: " + file.string());
    return wav;
}

}  // namespace tindrel::testing
