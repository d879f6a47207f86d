// Download benchmark: a generated file served by the loopback fake hub, fetched by the engine's
// resumable ranged HTTP download (default profile, chunk size and checks) in a process of its own,
// then by curl into the same file system followed by sync. The file's entity tag is no SHA-256, so
// no digest pass runs. Prints one JSON object per line, the figures on the last: engine_s, curl_s,
// ratio (engine / curl) and peak_rss_mb (the engine process's peak resident memory). Asserts
// nothing.
//
// With --fault the hub misbehaves for both: "close-every-mib" closes every connection after 1 MiB
// of body, "trickle" sends 2 bytes a second, "no-answer" answers no request at all (the engine's
// size query excepted, for both of the last two). curl then runs as a user would run it on such a line: `curl -C -` again for as long as it
// exits 18 (a transfer cut short), within --curl-limit seconds (330 by default). The last line adds
// fault, engine_ok, engine_error, curl_ok, curl_exit, curl_runs and curl_version.
//
//   tindrel_download_bench [--size BYTES] [--fault NAME] [--curl-limit SECONDS]
//   (--size defaults to 2 GiB, 256 MiB for close-every-mib and 48 MiB for the other faults; a K, M
//   or G suffix multiplies by 1024s)

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acquisition/ranged_download.h"
#include "core/child_process.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

constexpr const char* REPO = "bench/model";
constexpr const char* FILE_NAME = "model.bin";
constexpr const char* ENGINE_FLAG = "--engine";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void print(const ordered_json& line) {
    std::cout << line.dump() << std::endl;
}

std::int64_t parse_size(const std::string& text) {
    std::size_t used = 0;
    const long long number = std::stoll(text, &used);
    std::int64_t scale = 1;
    const std::string suffix = text.substr(used);
    if (suffix == "K" || suffix == "k")
        scale = std::int64_t{1} << 10;
    else if (suffix == "M" || suffix == "m")
        scale = std::int64_t{1} << 20;
    else if (suffix == "G" || suffix == "g")
        scale = std::int64_t{1} << 30;
    else if (!suffix.empty())
        throw std::invalid_argument("unknown size suffix: " + suffix);
    if (number <= 0) throw std::invalid_argument("the size must be positive");
    return number * scale;
}

// A field of /proc/self/status in MiB (VmRSS, VmHWM).
double status_mib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return 0.0;
}

// True when a few bytes spread over the file hold what the hub served there.
bool spot_check(const fs::path& path, std::int64_t size) {
    if (static_cast<std::int64_t>(fs::file_size(path)) != size) return false;
    std::ifstream in(path, std::ios::binary);
    for (int i = 0; i < 64; ++i) {
        const std::int64_t offset = size / 64 * i + i;
        if (offset >= size) break;
        in.seekg(offset);
        char byte = 0;
        in.read(&byte, 1);
        if (!in || byte != tindrel::testing::FakeHub::generated_byte(offset)) return false;
    }
    return true;
}

// The engine's side, in a process of its own so that its peak memory is its own: downloads the
// URL into the folder and prints one line with its time and memory.
int run_engine(const std::string& url, const fs::path& folder, std::int64_t size) {
    const fs::path destination = folder / FILE_NAME;
    fs::create_directories(folder);
    std::mutex mutex;  // progress comes from the chunk threads too
    std::int64_t next_report = 0;
    const auto started = Clock::now();
    tindrel::acquisition::RangedDownloadOptions options;
    options.expected_size_bytes = size;
    options.progress = [&](std::int64_t downloaded, std::int64_t, std::optional<double>,
                           std::optional<double>, int, std::int64_t) {
        std::lock_guard lock(mutex);
        if (downloaded < next_report) return;
        next_report = downloaded + size / 10;
        print({{"phase", "engine"},
               {"downloaded_bytes", downloaded},
               {"seconds", seconds_since(started)},
               {"rss_mb", status_mib("VmRSS")}});
    };
    std::string error;
    try {
        tindrel::acquisition::resumable_http_download(url, destination, options);
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    const double elapsed = seconds_since(started);
    print({{"phase", "engine done"},
           {"engine_s", elapsed},
           {"ok", error.empty()},
           {"error", error},
           {"peak_rss_mb", status_mib("VmHWM")},
           {"intact", error.empty() && spot_check(destination, size)}});
    return 0;
}

// Runs a program, failing with its error output when it does not succeed.
tindrel::core::RunResult run(std::vector<std::string> argv) {
    tindrel::core::SpawnOptions spawn;
    spawn.argv = std::move(argv);
    tindrel::core::RunOptions options;
    auto result = tindrel::core::run_process(spawn, options);
    if (!result.status.success())
        throw std::runtime_error(spawn.argv.front() + " failed (" + result.status.describe() +
                                 "): " + result.stderr_text);
    return result;
}

// The last JSON line a child printed.
ordered_json last_line(const std::string& text) {
    ordered_json last;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            std::cout << text.substr(start, end - start) << std::endl;
            last = ordered_json::parse(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return last;
}

// The benchmark's file: `size` generated bytes under a tag that is no digest.
void serve_generated(tindrel::testing::FakeHub& hub, std::int64_t size) {
    tindrel::testing::FakeHubFile file;
    file.repo_id = REPO;
    file.path = FILE_NAME;
    file.generated_size = size;
    file.etag = "bench-" + std::to_string(size);
    hub.add_file(file);
}

// The first line of `curl --version`.
std::string curl_version() {
    const std::string text = run({"curl", "--version"}).stdout_text;
    return text.substr(0, text.find('\n'));
}

struct CurlOutcome {
    double seconds = 0;
    int exit_code = 0;
    int runs = 0;
};

// `curl -C -` again while it exits 18, until it ends otherwise or the limit is spent.
CurlOutcome curl_until_whole(const std::string& url, const fs::path& file, double limit_seconds) {
    CurlOutcome outcome;
    const auto started = Clock::now();
    for (;;) {
        const double left = limit_seconds - seconds_since(started);
        if (left <= 0) break;
        tindrel::core::SpawnOptions spawn;
        spawn.argv = {"curl", "--silent", "--fail", "-C", "-", "--max-time", std::to_string(left), "--output",
                      file.string(), url};
        const auto result = tindrel::core::run_process(spawn, tindrel::core::RunOptions{});
        ++outcome.runs;
        outcome.exit_code = result.status.returncode();
        if (outcome.exit_code != 18) break;
    }
    outcome.seconds = seconds_since(started);
    return outcome;
}

// The hub's misbehaviour for a --fault name. The engine's first request, the size query, is
// answered (the faults of chunk requests are the point), as a server that stalls mid-download does.
tindrel::testing::FakeHubFault fault_named(const std::string& name) {
    if (name == "close-every-mib") return {.drop_after_bytes = std::int64_t{1} << 20};
    if (name == "trickle") return {.trickle_bytes_per_second = 2, .spare_requests = 1};
    if (name == "no-answer") return {.no_answer = true, .spare_requests = 1};
    throw std::invalid_argument("unknown fault: " + name + " (close-every-mib, trickle, no-answer)");
}

int run_fault_bench(std::int64_t size, const std::string& fault, double curl_limit) {
    tindrel::testing::TempDir dir;
    ::setenv("TINDREL_DATA_DIR", (dir / "data").c_str(), 1);
    tindrel::testing::FakeHub hub;
    serve_generated(hub, size);
    const std::string version = curl_version();
    print({{"phase", "serve"}, {"size_bytes", size}, {"fault", fault}, {"curl_version", version}});
    const std::string url = hub.endpoint() + "/" + REPO + "/resolve/main/" + FILE_NAME;

    hub.set_fault(REPO, FILE_NAME, fault_named(fault));
    run({"sync"});
    const auto engine_run =
        run({"/proc/self/exe", ENGINE_FLAG, url, (dir / "engine").string(), std::to_string(size)});
    const ordered_json engine = last_line(engine_run.stdout_text);

    // curl asks for no size first: none of its requests is spared.
    hub.release_stalls();
    tindrel::testing::FakeHubFault for_curl = fault_named(fault);
    for_curl.spare_requests = 0;
    hub.set_fault(REPO, FILE_NAME, for_curl);
    run({"sync"});
    const fs::path curl_file = dir / "curl" / FILE_NAME;
    fs::create_directories(curl_file.parent_path());
    const CurlOutcome curl = curl_until_whole(url, curl_file, curl_limit);
    run({"sync"});
    const bool curl_ok = curl.exit_code == 0 && spot_check(curl_file, size);
    print({{"phase", "curl done"}, {"curl_s", curl.seconds}, {"curl_exit", curl.exit_code}, {"curl_runs", curl.runs}});

    const double engine_s = engine.at("engine_s").get<double>();
    print({{"fault", fault},
           {"size_bytes", size},
           {"engine_s", engine_s},
           {"engine_ok", engine.at("ok")},
           {"engine_error", engine.at("error")},
           {"curl_s", curl.seconds},
           {"curl_ok", curl_ok},
           {"curl_exit", curl.exit_code},
           {"curl_runs", curl.runs},
           {"curl_version", version},
           {"ratio", curl.seconds > 0 ? engine_s / curl.seconds : 0.0},
           {"peak_rss_mb", engine.at("peak_rss_mb")}});
    return 0;
}

int run_bench(std::int64_t size) {
    tindrel::testing::TempDir dir;
    // The engine's log goes to the temporary folder, never to the user's data.
    ::setenv("TINDREL_DATA_DIR", (dir / "data").c_str(), 1);
    tindrel::testing::FakeHub hub;
    serve_generated(hub, size);
    print({{"phase", "serve"}, {"size_bytes", size}, {"endpoint", hub.endpoint()}});

    run({"sync"});
    const std::string url = hub.endpoint() + "/" + REPO + "/resolve/main/" + FILE_NAME;
    const auto engine_run =
        run({"/proc/self/exe", ENGINE_FLAG, url, (dir / "engine").string(), std::to_string(size)});
    const ordered_json engine = last_line(engine_run.stdout_text);
    const double engine_s = engine.at("engine_s").get<double>();

    run({"sync"});
    const fs::path curl_file = dir / "curl" / FILE_NAME;
    fs::create_directories(curl_file.parent_path());
    const auto curl_started = Clock::now();
    run({"curl", "--silent", "--show-error", "--fail", "--output", curl_file.string(), url});
    run({"sync"});
    const double curl_s = seconds_since(curl_started);
    print({{"phase", "curl done"}, {"curl_s", curl_s}, {"intact", spot_check(curl_file, size)}});

    print({{"engine_s", engine_s},
           {"curl_s", curl_s},
           {"ratio", curl_s > 0 ? engine_s / curl_s : 0.0},
           {"peak_rss_mb", engine.at("peak_rss_mb")}});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 4 && args[0] == ENGINE_FLAG)
            return run_engine(args[1], args[2], std::stoll(args[3]));
        std::optional<std::int64_t> size;
        std::optional<std::string> fault;
        double curl_limit = 330;
        for (std::size_t i = 0; i < args.size(); i += 2) {
            if (i + 1 >= args.size()) {
                std::cerr << "usage: tindrel_download_bench [--size BYTES[K|M|G]] [--fault "
                             "close-every-mib|trickle|no-answer] [--curl-limit SECONDS]\n";
                return 2;
            }
            if (args[i] == "--size") {
                size = parse_size(args[i + 1]);
            } else if (args[i] == "--fault") {
                fault = args[i + 1];
                fault_named(*fault);
            } else if (args[i] == "--curl-limit") {
                curl_limit = std::stod(args[i + 1]);
            } else {
                std::cerr << "unknown option: " << args[i] << "\n";
                return 2;
            }
        }
        if (fault) {
            const std::int64_t fault_size = *fault == "close-every-mib" ? std::int64_t{256} << 20 : std::int64_t{48} << 20;
            return run_fault_bench(size.value_or(fault_size), *fault, curl_limit);
        }
        return run_bench(size.value_or(std::int64_t{2} << 30));
    } catch (const std::exception& error) {
        std::cerr << "download bench failed: " << error.what() << "\n";
        return 1;
    }
}
