// Worker channel benchmark: payloads parent -> worker -> parent through a real worker process.
//   - 1 MiB payloads streamed as inputs into one running job, which sends each back as an event;
//   - one 115 MB payload (an hour of working-format audio) sent with a job and returned as its
//     result.
// Warm runs (after the warm-up), figures in GB/s (10^9 bytes of payload carried out and back per
// second of the round trip). Prints one JSON object per line; the last holds the medians.
// Asserts nothing, but stops when a payload comes back changed.
//
//   tindrel_channel_bench [--runs N] [--warmup N] [--stream N]   (N payloads of 1 MiB per run)

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "core/numbers.h"
#include "core/worker/diagnostic_jobs.h"
#include "core/worker/worker_main.h"
#include "core/worker/worker_process.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace worker = tindrel::core::worker;

constexpr std::size_t MIB = std::size_t{1} << 20;
constexpr std::size_t HOUR_OF_AUDIO_BYTES = 115'000'000;

struct Settings {
    int runs = 5;
    int warmup = 1;
    int stream = 256;
};

bool parse(int argc, char** argv, Settings& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return false;
        const std::optional<long long> parsed = tindrel::core::parse_whole_number(argv[++i]);
        if (!parsed || *parsed < 0 || *parsed > std::numeric_limits<int>::max() ||
            (*parsed == 0 && flag != "--warmup"))
            return false;
        const int value = static_cast<int>(*parsed);
        if (flag == "--runs")
            settings.runs = value;
        else if (flag == "--warmup")
            settings.warmup = value;
        else if (flag == "--stream")
            settings.stream = value;
        else
            return false;
    }
    return true;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

worker::Payload pattern(std::size_t size) {
    worker::Payload bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + 7) % 251);
    return bytes;
}

// Seconds for `count` 1 MiB inputs to go out and come back as events.
double stream_run(worker::WorkerProcess& process, const worker::Payload& payload, int count, bool verify) {
    const auto start = Clock::now();
    worker::SubmittedJob job = process.submit("echo_inputs");
    std::thread sender([&] {
        for (int i = 0; i < count; ++i) process.send_input(job.id, worker::Message(i), payload);
        process.end_input(job.id);
    });
    int received = 0;
    bool intact = true;
    while (received < count) {
        auto event = process.events().pop_for(std::chrono::seconds(60));
        if (!event) break;
        if (event->job_id != job.id) continue;
        if (verify && !worker::same_bytes(event->payload, payload)) intact = false;
        ++received;
    }
    sender.join();
    job.result.get();
    const double seconds = seconds_since(start);
    if (received < count || !intact) throw std::runtime_error("a streamed payload did not come back intact");
    return seconds;
}

// Seconds for one payload to go out with a job and come back as its result.
double whole_run(worker::WorkerProcess& process, const worker::Payload& payload, bool verify) {
    const auto start = Clock::now();
    worker::Parcel back = process.submit("echo", worker::Message::object(), payload).result.get();
    const double seconds = seconds_since(start);
    if (back.payload.size() != payload.size() || (verify && !worker::same_bytes(back.payload, payload)))
        throw std::runtime_error("the payload did not come back intact");
    return seconds;
}

int bench(const Settings& settings) {
    char folder_template[] = "/tmp/tindrel-channel-bench-XXXXXX";
    if (::mkdtemp(folder_template) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path folder = folder_template;
    int status = 0;
    try {
        worker::WorkerOptions options;
        options.kind = worker::DIAGNOSTIC_WORKER_KIND;
        options.set_environment = {{"TINDREL_DATA_DIR", folder.string()}};
        worker::WorkerProcess process(options);
        const worker::Payload small = pattern(MIB);
        const worker::Payload large = pattern(HOUR_OF_AUDIO_BYTES);
        std::printf("{\"bench\": \"channel\", \"runs\": %d, \"warmup\": %d, \"stream_payloads\": %d}\n",
                    settings.runs, settings.warmup, settings.stream);

        std::vector<double> small_rates;
        std::vector<double> large_rates;
        for (int run = -settings.warmup; run < settings.runs; ++run) {
            const bool verify = run == -settings.warmup;
            const double stream_seconds = stream_run(process, small, settings.stream, verify);
            const double stream_rate = static_cast<double>(settings.stream) * MIB / stream_seconds / 1e9;
            const double whole_seconds = whole_run(process, large, verify);
            const double whole_rate = static_cast<double>(HOUR_OF_AUDIO_BYTES) / whole_seconds / 1e9;
            std::printf("{\"run\": %d, \"warm\": %s, \"seconds_1mib\": %.4f, \"payload_gb_per_s_1mib\": %.3f, "
                        "\"seconds_115mb\": %.4f, \"payload_gb_per_s_115mb\": %.3f}\n",
                        run, run >= 0 ? "true" : "false", stream_seconds, stream_rate, whole_seconds, whole_rate);
            std::fflush(stdout);
            if (run >= 0) {
                small_rates.push_back(stream_rate);
                large_rates.push_back(whole_rate);
            }
        }
        process.stop(std::chrono::seconds(5));
        std::printf("{\"payload_gb_per_s_1mib\": %.3f, \"payload_gb_per_s_115mb\": %.3f}\n", median(small_rates),
                    median(large_rates));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "channel benchmark failed: %s\n", e.what());
        status = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // The benchmark is its own worker program.
    if (worker::is_worker_invocation(argc, argv)) {
        worker::WorkerKindRegistry kinds;
        worker::register_diagnostic_jobs(kinds.kind(worker::DIAGNOSTIC_WORKER_KIND));
        return worker::run_worker(argc, argv, kinds);
    }
    Settings settings;
    if (!parse(argc, argv, settings)) {
        std::fprintf(stderr, "usage: tindrel_channel_bench [--runs N] [--warmup N] [--stream N]\n");
        return 2;
    }
    return bench(settings);
}
