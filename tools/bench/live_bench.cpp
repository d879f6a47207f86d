// Live capture benchmark: a private sound server plays a recorded call into one two-channel sink
// (channel 1 the remote side, channel 2 the microphone), the real Linux backend captures both
// sides through their own sources, and every batch takes the path the window gives it: the batch
// callback pushes it into a live session, a "window" thread drains the session, orders each drained
// group so that remote batches come first among overlapping ones, and runs every batch through one
// echo guard. Prints one JSON object per batch ({"source","start_s","end_s","echo"}, seconds from
// the start of playback, plus the guard's measurements of a microphone batch when it made any) and
// a last line with the number of microphone batches marked echo and the capture side's CPU time
// (this process plus its parec children) per second of audio. Asserts nothing.
//
//   tindrel_live_bench REMOTE.wav [MIC.wav]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/live_echo_guard.h"
#include "audio/live_session.h"
#include "audio/pulse/linux_pulse_backend.h"
#include "core/child_process.h"
#include "core/logging.h"
#include "support/pulse_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tindrel::audio::CaptureDeviceSelection;
using tindrel::audio::LiveBatchEnvelope;
using tindrel::core::AudioBatch;

constexpr const char* REMOTE_SOURCE = "bench_remote.monitor";
constexpr const char* MIC_SOURCE = "bench_mic";

std::string run_checked(std::vector<std::string> argv) {
    tindrel::core::SpawnOptions spawn;
    spawn.argv = std::move(argv);
    const auto program = spawn.argv.front();
    const auto result = tindrel::core::run_process(std::move(spawn));
    if (!result.status.success()) throw std::runtime_error(program + " failed: " + result.stderr_text);
    return result.stdout_text;
}

double audio_seconds(const fs::path& wav) { return std::stod(run_checked({"soxi", "-D", wav.string()})); }

double process_cpu_seconds() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of the running parec children, the last figure seen for each process.
class ParecCpu {
public:
    // Reads only this process's own children (listed per thread), so sampling costs next to
    // nothing of the figure it measures.
    void sample() {
        const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
        std::error_code ignored;
        for (const auto& task : fs::directory_iterator("/proc/self/task", ignored)) {
            std::ifstream children(task.path() / "children");
            for (long pid; children >> pid;) {
                std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
                std::string line;
                if (!std::getline(stat, line)) continue;
                const auto open = line.find('(');
                const auto close = line.rfind(')');
                if (open == std::string::npos || close == std::string::npos) continue;
                if (line.substr(open + 1, close - open - 1) != "parec") continue;
                std::istringstream rest(line.substr(close + 2));
                std::vector<std::string> fields;
                for (std::string field; rest >> field;) fields.push_back(field);
                // After the name: state(0) ppid(1) ... utime(11) stime(12)
                if (fields.size() < 13) continue;
                const double cpu = (std::stod(fields[11]) + std::stod(fields[12])) / tick;
                std::lock_guard lock(mutex_);
                seen_[pid] = cpu;
            }
        }
    }
    double total() {
        std::lock_guard lock(mutex_);
        double sum = 0;
        for (const auto& [pid, cpu] : seen_) sum += cpu;
        return sum;
    }

private:
    std::mutex mutex_;
    std::map<long, double> seen_;
};

// A drained group in time order, with the remote batches first within every run of batches that
// overlap one another, so that a remote batch is remembered before the microphone batches that
// overlap it are classified.
std::vector<LiveBatchEnvelope> remote_first_among_overlapping(std::vector<LiveBatchEnvelope> group) {
    std::stable_sort(group.begin(), group.end(), [](const auto& a, const auto& b) {
        return a.batch.started_at < b.batch.started_at;
    });
    auto run_begin = group.begin();
    while (run_begin != group.end()) {
        double run_end = run_begin->batch.ended_at;
        auto run_stop = std::next(run_begin);
        while (run_stop != group.end() && run_stop->batch.started_at < run_end) {
            run_end = std::max(run_end, run_stop->batch.ended_at);
            ++run_stop;
        }
        std::stable_partition(run_begin, run_stop,
                              [](const auto& e) { return e.batch.source == tindrel::core::Source::remote; });
        run_begin = run_stop;
    }
    return group;
}

int run(const fs::path& remote_wav, const std::optional<fs::path>& mic_wav) {
    tindrel::testing::TempDir scratch;
    const fs::path remote = scratch / "remote.wav";
    const fs::path mic = scratch / "mic.wav";
    const fs::path call = scratch / "call.wav";
    run_checked({"sox", remote_wav.string(), "-r", "16000", "-c", "1", "-b", "16", remote.string()});
    if (mic_wav) {
        run_checked({"sox", mic_wav->string(), "-r", "16000", "-c", "1", "-b", "16", mic.string()});
    } else {
        run_checked({"sox", remote.string(), mic.string(), "vol", "0"});  // silence of the same length
    }
    // Both sides in lock-step: channel 1 the remote side, channel 2 the microphone.
    run_checked({"sox", "-M", remote.string(), mic.string(), call.string()});
    const double audio_s = audio_seconds(call);

    tindrel::testing::PulseServer server;
    server.load_null_sink("bench", 2);
    server.load_remap_source(REMOTE_SOURCE, "bench.monitor", "front-left");
    server.load_remap_source(MIC_SOURCE, "bench.monitor", "front-right");
    server.set_default_sink("bench");
    server.set_default_source(MIC_SOURCE);

    tindrel::audio::LiveSession session;
    const std::string session_id = session.start();
    // A worker reports its start before its parec runs: playback waits until both sides deliver.
    std::atomic<bool> remote_frames{false};
    std::atomic<bool> self_frames{false};
    // The default sink's own monitor (both channels mixed) would be the automatic remote choice,
    // so the remote side is named; the microphone is the automatic choice.
    const CaptureDeviceSelection selection{.self_device_name = std::string(tindrel::audio::AUDIO_DEVICE_AUTO),
                                           .remote_device_name = std::string(REMOTE_SOURCE)};
    tindrel::audio::LinuxPulseAudioBackend backend(
        16000, 1, 30, 2.0, std::nullopt,
        std::make_shared<tindrel::audio::PulseCommandLine>(server.client_environment()));
    backend.start([&](const AudioBatch& batch) { session.push(session_id, batch); },
                  [&](const std::string& text) { std::fprintf(stderr, "status: %s\n", text.c_str()); },
                  [&](const tindrel::core::ActivityUpdate& update) {
                      (update.source == tindrel::core::Source::remote ? remote_frames : self_frames).store(true);
                  },
                  selection);
    for (int i = 0; i < 1200 && !(remote_frames.load() && self_frames.load()); ++i) std::this_thread::sleep_for(25ms);
    if (!(remote_frames.load() && self_frames.load())) throw std::runtime_error("the backend did not capture both sides");

    ParecCpu parec_cpu;
    // A jthread, so a run that fails midway still stops and joins it on the way out.
    std::jthread sampler(tindrel::core::logged_thread("bench-cpu", [&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            parec_cpu.sample();
            std::this_thread::sleep_for(100ms);
        }
    }));
    const double cpu_before = process_cpu_seconds();
    const double playback_started =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto player = server.start_playing(call, "bench");

    int delivered = 0;
    int echo_batches = 0;
    // Window thread only, as in the window: the guard and the printing.
    tindrel::audio::LiveEchoGuard echo_guard;
    auto drain = [&] {
        for (const auto& envelope : remote_first_among_overlapping(session.drain_ingress(session_id))) {
            const AudioBatch& batch = envelope.batch;
            const auto decision = echo_guard.observe(batch);
            nlohmann::ordered_json line{{"source", std::string(tindrel::core::to_text(batch.source))},
                                        {"start_s", batch.started_at - playback_started},
                                        {"end_s", batch.ended_at - playback_started},
                                        {"echo", decision.should_drop()}};
            auto add = [&line](const char* name, const std::optional<double>& value) {
                if (value) line[name] = *value;
            };
            add("correlation", decision.correlation);
            add("residual_ratio", decision.residual_ratio);
            add("coverage_ratio", decision.coverage_ratio);
            add("lag_s", decision.lag_seconds);
            std::printf("%s\n", line.dump().c_str());
            std::fflush(stdout);
            ++delivered;
            if (batch.source == tindrel::core::Source::self && decision.should_drop()) ++echo_batches;
        }
    };
    // Stopping the thread (also when the run fails) means capture was declared stopped.
    std::exception_ptr window_failure;
    std::jthread window(tindrel::core::logged_thread("bench-window", [&](std::stop_token stop) {
        try {
            while (!stop.stop_requested()) {
                drain();
                std::this_thread::sleep_for(50ms);
            }
            drain();  // nothing is pushed any more once capture was declared stopped
            session.finish(session_id, true);
        } catch (...) {
            window_failure = std::current_exception();
        }
    }));
    player->wait();
    // The last segment closes after its silence, and parec hands audio over in chunks.
    std::this_thread::sleep_for(4s);
    parec_cpu.sample();
    session.begin_stop(session_id);
    backend.stop();
    session.capture_stopped(session_id);
    window.request_stop();
    window.join();
    if (window_failure) std::rethrow_exception(window_failure);
    const double cpu_s = process_cpu_seconds() - cpu_before;
    sampler.request_stop();
    sampler.join();
    const double parec_s = parec_cpu.total();

    nlohmann::ordered_json summary{{"batches", delivered},
                                   {"echo_batches", echo_batches},
                                   {"audio_s", audio_s},
                                   {"process_cpu_s", cpu_s},
                                   {"parec_cpu_s", parec_s},
                                   {"cpu_s_per_audio_s", (cpu_s + parec_s) / audio_s}};
    std::printf("%s\n", summary.dump().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s REMOTE.wav [MIC.wav]\n", argv[0]);
        return 2;
    }
    try {
        return run(argv[1], argc == 3 ? std::optional<fs::path>(argv[2]) : std::nullopt);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tindrel_live_bench: %s\n", error.what());
        return 1;
    }
}
