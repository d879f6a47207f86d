// Download benchmark: a generated file served by the loopback fake hub, fetched by the engine's
// resumable ranged HTTP download (default profile, chunk size and checks) in a process of its own,
// then by curl into the same file system followed by sync. The file's entity tag is no SHA-256, so
// no digest pass runs. Prints one JSON object per line, the figures on the last: engine_s, curl_s,
// ratio (engine / curl) and peak_rss_mb (the engine process's peak resident memory). Asserts
// nothing.
//
//   tindrel_download_bench [--size BYTES]   (default 2 GiB; a K, M or G suffix multiplies by 1024s)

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
    tindrel::acquisition::resumable_http_download(url, destination, options);
    const double elapsed = seconds_since(started);
    print({{"phase", "engine done"},
           {"engine_s", elapsed},
           {"peak_rss_mb", status_mib("VmHWM")},
           {"intact", spot_check(destination, size)}});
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

int run_bench(std::int64_t size) {
    tindrel::testing::TempDir dir;
    // The engine's log goes to the temporary folder, never to the user's data.
    ::setenv("TINDREL_DATA_DIR", (dir / "data").c_str(), 1);
    tindrel::testing::FakeHub hub;
    tindrel::testing::FakeHubFile file;
    file.repo_id = REPO;
    file.path = FILE_NAME;
    file.generated_size = size;
    file.etag = "bench-" + std::to_string(size);
    hub.add_file(file);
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
        std::int64_t size = std::int64_t{2} << 30;
        if (args.size() == 2 && args[0] == "--size") {
            size = parse_size(args[1]);
        } else if (!args.empty()) {
            std::cerr << "usage: tindrel_download_bench [--size BYTES[K|M|G]]\n";
            return 2;
        }
        return run_bench(size);
    } catch (const std::exception& error) {
        std::cerr << "download bench failed: " << error.what() << "\n";
        return 1;
    }
}
