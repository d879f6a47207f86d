// The Linux backend's answer to a recording stream that the sound server moved to another source,
// against a fake platform layer: its "parec" is a real child process that delivers nothing, and
// its stream listing says which source each such process records, as the server would.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/pulse/linux_pulse_backend.h"
#include "pulse_fixture.h"
#include "support/processes.h"

namespace tindrel::audio {
namespace {

using namespace std::chrono_literals;

// Two microphones; every capture records the source it was started on until the test moves it.
class MovingStreams : public PulseCommands {
public:
    std::string list_sources() override {
        std::lock_guard lock(mutex_);
        ++listings_;
        changed_.notify_all();
        std::string text;
        for (const auto& [name, index] : sources_)
            text += std::to_string(index) + "\t" + name + "\tmodule-null-source.c\ts16le 1ch 16000Hz\tRUNNING\n";
        return text;
    }
    std::optional<std::string> default_source() override { return "mic_b"; }
    std::optional<std::string> default_sink() override { return std::nullopt; }
    std::string list_source_outputs() override {
        std::lock_guard lock(mutex_);
        std::string text;
        int stream = 0;
        for (const auto& [pid, source] : recorded_by_process_) {
            text += "Source Output #" + std::to_string(stream++) + "\n\tDriver: protocol-native.c\n\tSource: " +
                    std::to_string(source) + "\n\tProperties:\n\t\tapplication.process.id = \"" +
                    std::to_string(pid) + "\"\n\n";
        }
        if (vanishing_) sources_.erase(*std::exchange(vanishing_, std::nullopt));
        return text;
    }
    // No event stream: the backend passes every reconcile interval.
    std::shared_ptr<core::ChildProcess> subscribe() override { throw PulseCommandError("no events here"); }
    std::shared_ptr<core::ChildProcess> record(const std::string& source_name, int, int) override {
        core::SpawnOptions spawn;
        spawn.argv = {"sh", "-c", "exec sleep 600"};
        spawn.stdout_mode = core::StreamMode::pipe;
        spawn.stop_grace = 200ms;
        auto process = std::make_shared<core::ChildProcess>(spawn);
        std::lock_guard lock(mutex_);
        recordings_.push_back({source_name, process->pid()});
        recorded_by_process_[process->pid()] = sources_.at(source_name);
        changed_.notify_all();
        return process;
    }

    struct Recording {
        std::string source;
        pid_t pid;
    };
    std::vector<Recording> recordings() {
        std::lock_guard lock(mutex_);
        return recordings_;
    }
    bool wait_for_recordings(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return recordings_.size() >= count; });
    }
    // Waits until `count` more passes have listed the sources.
    bool wait_for_passes(int count) {
        std::unique_lock lock(mutex_);
        const int until = listings_ + count;
        return changed_.wait_for(lock, 20s, [&] { return listings_ >= until; });
    }
    // The server moves the stream of `pid` to `source`. With `removing`, that source goes away
    // once the moved stream has been listed, as a source being removed moves its streams first:
    // a pass that listed the sources before sees it still, one that lists them again does not.
    void move(pid_t pid, const std::string& source, std::optional<std::string> removing = std::nullopt) {
        std::lock_guard lock(mutex_);
        recorded_by_process_[pid] = sources_.at(source);
        vanishing_ = std::move(removing);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::int64_t> sources_{{"mic_a", 1}, {"mic_b", 2}};
    std::map<pid_t, std::int64_t> recorded_by_process_;
    std::vector<Recording> recordings_;
    int listings_ = 0;
    std::optional<std::string> vanishing_;
};

TEST(LinuxPulseAudioBackendMoves, AStreamMovedAwayIsStartedAnewOnItsOwnDeviceUnlessTheDeviceIsGoing) {
    const struct {
        std::string name;
        std::optional<std::string> moved_to;  // none: the stream stays where it is
        bool device_going;
        bool restarted;
    } cases[] = {
        {"left where it is", std::nullopt, false, false},
        {"moved to the new default", "mic_b", false, true},
        {"moved away from a source being removed", "mic_b", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_shared<MovingStreams>();
        CaptureLog log;
        LinuxPulseAudioBackend backend(16000, 1, 30, 0.05, std::nullopt, fake);
        backend.start(log.batch_callback(), log.status_callback(), {},
                      CaptureDeviceSelection{.self_device_name = "mic_a",
                                             .remote_device_name = std::string(AUDIO_DEVICE_DISABLED)});
        ASSERT_TRUE(fake->wait_for_recordings(1));
        const pid_t first = fake->recordings().front().pid;
        if (c.moved_to) fake->move(first, *c.moved_to, c.device_going ? std::optional<std::string>("mic_a") : std::nullopt);

        if (c.restarted) {
            ASSERT_TRUE(fake->wait_for_recordings(2)) << ::testing::PrintToString(log.statuses());
            EXPECT_TRUE(tindrel::testing::wait_until_gone(first)) << "the moved capture still runs";
            EXPECT_TRUE(log.wait_for_status("Started capture: mic_a", 2));
        } else if (c.device_going) {
            EXPECT_TRUE(log.wait_for_status("Stopped capture: mic_a")) << ::testing::PrintToString(log.statuses());
            EXPECT_TRUE(tindrel::testing::wait_until_gone(first));
        }
        // Later passes find every capture on its own source and leave it alone.
        ASSERT_TRUE(fake->wait_for_passes(10));
        backend.stop();

        const auto recordings = fake->recordings();
        ASSERT_EQ(recordings.size(), c.restarted ? 2U : 1U) << ::testing::PrintToString(log.statuses());
        for (const auto& recording : recordings) EXPECT_EQ(recording.source, "mic_a");
        const auto statuses = log.statuses();
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Capture stopped: mic_a"), c.restarted ? 1 : 0)
            << ::testing::PrintToString(statuses);
        for (const auto& recording : recordings) EXPECT_TRUE(tindrel::testing::wait_until_gone(recording.pid));
    }
}

}  // namespace
}  // namespace tindrel::audio
