#pragma once

// What the tests against a real private sound server share: the server per test, skipped with a
// clear message only where the pulseaudio program is missing, and spoken test audio.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"

#include "core/child_process.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"

namespace tindrel::audio {

// What a backend run handed out: batches and status texts, with waits for what must come.
class CaptureLog {
public:
    BatchCallback batch_callback() {
        return [this](const core::AudioBatch& batch) {
            if (closed_.load()) late_batches_.fetch_add(1);
            std::lock_guard lock(mutex_);
            batches_.push_back(batch);
            changed_.notify_all();
        };
    }
    StatusCallback status_callback() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            statuses_.push_back(text);
            changed_.notify_all();
        };
    }
    // Counts the frames of each source and passes the update on to `also` (if any).
    ActivityCallback activity_callback(ActivityCallback also = {}) {
        return [this, also = std::move(also)](const core::ActivityUpdate& update) {
            {
                std::lock_guard lock(mutex_);
                ++frames_[update.source == core::Source::remote ? 1 : 0];
                changed_.notify_all();
            }
            if (also) also(update);
        };
    }
    // Waits until the source's frames reach the segmenter: a worker reports its start before its
    // parec runs (audio played before that is not heard) and before its segmenter is built.
    bool wait_for_frames(core::Source source, std::chrono::seconds limit = std::chrono::seconds(30)) {
        return wait_for([&] { return frames_[source == core::Source::remote ? 1 : 0] > 0; }, limit);
    }

    // From now on every batch counts as late (call it when stop has returned).
    void close() { closed_.store(true); }
    int late_batches() const { return late_batches_.load(); }

    std::vector<core::AudioBatch> batches() {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    std::vector<core::AudioBatch> batches_of(core::Source source) {
        auto all = batches();
        std::erase_if(all, [&](const core::AudioBatch& batch) { return batch.source != source; });
        return all;
    }
    std::vector<std::string> statuses() {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    // Waits (up to `limit`) until a status equal to `text` has been reported `times` times.
    bool wait_for_status(const std::string& text, int times = 1, std::chrono::seconds limit = std::chrono::seconds(20)) {
        return wait_for([&] { return std::count(statuses_.begin(), statuses_.end(), text) >= times; }, limit);
    }
    bool wait_for_status_starting(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(20)) {
        return wait_for(
            [&] {
                return std::any_of(statuses_.begin(), statuses_.end(),
                                   [&](const std::string& text) { return text.starts_with(prefix); });
            },
            limit);
    }
    bool wait_for_batches(core::Source source, std::size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
        return wait_for(
            [&] {
                return static_cast<std::size_t>(std::count_if(batches_.begin(), batches_.end(), [&](const auto& b) {
                           return b.source == source;
                       })) >= count;
            },
            limit);
    }

private:
    bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, ready);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<core::AudioBatch> batches_;
    std::vector<std::string> statuses_;
    long frames_[2] = {0, 0};
    std::atomic<bool> closed_{false};
    std::atomic<int> late_batches_{0};
};

// The running parec children of this process that capture `device`.
inline std::vector<pid_t> parec_children(const std::string& device) {
    std::vector<pid_t> found;
    const pid_t self = ::getpid();
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent != self || state == 'Z') continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::vector<std::string> argv;
        for (std::string arg; std::getline(cmdline, arg, '\0');) argv.push_back(arg);
        if (argv.size() >= 3 && argv[0] == "parec" && argv[1] == "--device" && argv[2] == device)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// Waits until the server records `count` streams for clients (the capture programs, not a remapped
// source's own stream of its master): audio played before a source is recorded is heard by no one,
// and on a busy machine starting the capture programs takes a while.
inline bool wait_for_capture_streams(const tindrel::testing::PulseServer& server, std::size_t count) {
    for (int i = 0; i < 600; ++i) {
        std::istringstream lines(server.pactl({"list", "short", "source-outputs"}));
        std::size_t streams = 0;
        for (std::string line; std::getline(lines, line);)
            if (line.find("protocol-native.c") != std::string::npos) ++streams;
        if (streams >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class PulseServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tindrel::testing::PulseServer::program_available()) GTEST_SKIP() << "pulseaudio is not installed";
        server_ = std::make_unique<tindrel::testing::PulseServer>();
    }

    tindrel::testing::PulseServer& server() { return *server_; }

    // A 16 kHz mono WAV of espeak-ng speaking the phrases, each followed by `gap_seconds` of
    // silence (none after the last), after 1 s of silence as a margin for the monitor of a null
    // sink that has just begun to play.
    std::filesystem::path speech(const std::vector<std::string>& phrases, double gap_seconds = 1.5) {
        const auto index = std::to_string(files_++);
        std::vector<std::string> sox{"sox"};
        for (std::size_t i = 0; i < phrases.size(); ++i) {
            const auto raw = scratch_ / ("phrase-" + index + "-" + std::to_string(i) + ".wav");
            run({"espeak-ng", "-w", raw.string(), phrases[i]});
            const auto part = scratch_ / ("part-" + index + "-" + std::to_string(i) + ".wav");
            std::vector<std::string> convert{"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16",
                                             part.string()};
            const std::string lead = i == 0 ? "1" : "0";
            const std::string gap = i + 1 < phrases.size() ? std::to_string(gap_seconds) : "0";
            convert.insert(convert.end(), {"pad", lead, gap});
            run(convert);
            sox.push_back(part.string());
        }
        const auto out = scratch_ / ("speech-" + index + ".wav");
        if (phrases.size() == 1) {
            std::filesystem::copy_file(sox[1], out);
        } else {
            sox.push_back(out.string());
            run(sox);
        }
        return out;
    }

    static void run(std::vector<std::string> argv) {
        const auto program = argv.front();
        core::SpawnOptions spawn;
        spawn.argv = std::move(argv);
        core::RunOptions options;
        options.timeout = std::chrono::seconds(60);
        const auto result = core::run_process(std::move(spawn), options);
        ASSERT_TRUE(result.status.success()) << program << ": " << result.stderr_text;
    }

    tindrel::testing::TempDir scratch_;
    std::unique_ptr<tindrel::testing::PulseServer> server_;
    int files_ = 0;
};

}  // namespace tindrel::audio
