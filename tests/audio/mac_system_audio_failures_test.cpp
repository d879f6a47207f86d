// The macOS system-audio worker when what it runs fails: a speech detector that cannot be built
// or fails in the middle of the stream, and a capture thread that does not stop when asked. A
// bridge of the test's own delivers a tone (speech to the test's detector) from a thread of its
// own until it is asked to stop; the real worker, normaliser, segmenter and gate run over it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "audio/macos/mac_capture_devices.h"
#include "audio/macos/mac_system_audio_worker.h"
#include "capture_fake_platform.h"
#include "pulse_fixture.h"

namespace tindrel::audio {
namespace {

using namespace std::chrono_literals;

const std::string KEY(MAC_SYSTEM_AUDIO_KEY);

CaptureDevice system_audio() { return build_macos_capture_devices({}, true).at(0); }

// What the test sees of its bridges.
struct PumpRecord {
    std::atomic<int> payloads{0};
    std::atomic<bool> stopped{false};  // the worker's stop() of the bridge ran
    std::atomic<bool> gone{false};     // the bridge was destroyed: its capture thread has ended
};

// Delivers 48 kHz stereo float buffers of 1,024 frames of a 440 Hz tone, about four times faster
// than they play, until a stop is requested.
class PumpBridge final : public SystemAudioBridge {
public:
    explicit PumpBridge(std::shared_ptr<PumpRecord> record) : record_(std::move(record)) {}
    ~PumpBridge() override {
        stop_delivery();
        record_->gone = true;
    }

    void start(PayloadCallback on_payload, BridgeErrorCallback, StreamStoppedCallback) override {
        delivery_ = std::thread([this, on_payload = std::move(on_payload)] {
            for (long frame = 0; !stop_requested_.load(); frame += 1024) {
                SystemAudioPayload payload;
                payload.bytes.resize(1024 * 2 * sizeof(float));
                for (long i = 0; i < 1024; ++i) {
                    const double at = static_cast<double>(frame + i) / 48000.0;
                    const float sample = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * at));
                    std::memcpy(payload.bytes.data() + i * 8, &sample, 4);
                    std::memcpy(payload.bytes.data() + i * 8 + 4, &sample, 4);
                }
                on_payload(std::move(payload));
                ++record_->payloads;
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    void request_stop() override { stop_requested_ = true; }
    void stop() override {
        stop_delivery();
        record_->stopped = true;
    }

private:
    void stop_delivery() {
        stop_requested_ = true;
        if (delivery_.joinable() && delivery_.get_id() != std::this_thread::get_id()) delivery_.join();
    }

    std::shared_ptr<PumpRecord> record_;
    std::atomic<bool> stop_requested_{false};
    std::thread delivery_;
};

SystemAudioBridgeFactory pumps(const std::shared_ptr<PumpRecord>& record) {
    return [record] { return std::make_unique<PumpBridge>(record); };
}

// Speech wherever the frame is loud; after `fail_after` frames (when set) every frame throws.
class LevelDetector final : public SpeechDetector {
public:
    explicit LevelDetector(std::optional<int> fail_after = std::nullopt) : fail_after_(fail_after) {}
    SpeechDecision process_frame(PcmView frame, int, int sample_width_bytes) override {
        if (fail_after_ && frames_++ >= *fail_after_) throw std::runtime_error("the speech model stopped answering");
        const double rms = normalized_pcm_rms(frame, sample_width_bytes);
        const bool loud = rms > 0.05;
        return {.is_speech = loud, .speech_probability = loud ? 0.95 : 0.0, .rms_level = rms};
    }

private:
    std::optional<int> fail_after_;
    int frames_ = 0;
};

DetectorFactory level_detectors(std::optional<int> fail_after = std::nullopt) {
    return [fail_after] { return std::make_unique<LevelDetector>(fail_after); };
}

// A detector that cannot be built keeps the worker from starting, with the reason named. One
// that fails in the middle of the stream ends the loop; the end step still runs: the bridge is
// stopped, the normaliser's rest (if any) meets the failing detector again as a tail error, and
// the segment in progress is the worker's last batch, so no audio heard before is lost. Either
// way the thread ends by itself (the backend's next pass replaces the worker) and a later stop()
// waits for nothing.
TEST(MacSystemAudioFailures, ASegmenterThatRaisesEndsCaptureAndStopsTheBridge) {
    const std::string tail_error = KEY + ": system-audio tail error: the speech model stopped answering";
    const struct {
        const char* what;
        DetectorFactory detectors;
        std::vector<std::string> statuses;  // beside which `tail_error` may stand once
        std::size_t batches;
    } cases[] = {
        {"cannot be built",
         []() -> std::unique_ptr<SpeechDetector> { throw std::runtime_error("the speech model is damaged"); },
         {"Could not start " + KEY + ": the speech model is damaged"},
         0},
        {"fails mid-stream", level_detectors(40), {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureLog log;
        const auto record = std::make_shared<PumpRecord>();
        MacSystemAudioCaptureWorker worker(system_audio(), log.batch_callback(), log.activity_callback(),
                                           log.status_callback(), pumps(record), c.detectors);
        worker.start();
        ASSERT_TRUE(testing::eventually([&] { return !worker.is_alive(); })) << "capture went on";
        EXPECT_TRUE(record->stopped) << "the stream was left running";
        EXPECT_GT(record->payloads.load(), 0);
        const auto asked = std::chrono::steady_clock::now();
        worker.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
        std::vector<std::string> statuses = log.statuses();
        std::erase(statuses, tail_error);
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(log.batches().size(), c.batches);
    }
}

// The capture thread is held (here in the activity callback) in the middle of a speech segment and
// does not stop when asked: stop() gives it up after both joins and says so, and when the thread
// later finishes the segment, the batch reaches nobody. A worker that is not held delivers that
// batch at its stop, so the gate is what keeps it away.
TEST(MacSystemAudioFailures, ACaptureThreadThatNeverStopsIsGivenUpAndItsLateBatchReachesNobody) {
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held" : "not held");
        CaptureLog log;
        std::mutex mutex;
        std::condition_variable changed;
        bool in_speech = false;
        bool let_go = false;
        const ActivityCallback activity = [&](const core::ActivityUpdate& update) {
            if (!update.recording) return;
            std::unique_lock lock(mutex);
            in_speech = true;
            changed.notify_all();
            if (held) changed.wait(lock, [&] { return let_go; });
        };
        const auto record = std::make_shared<PumpRecord>();
        auto worker = std::make_unique<MacSystemAudioCaptureWorker>(
            system_audio(), log.batch_callback(), activity, log.status_callback(), pumps(record), level_detectors());
        worker->start();
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return in_speech; })) << "no speech reached the segmenter";
        }
        // Enough audio of the segment in progress for a batch.
        std::this_thread::sleep_for(500ms);
        const auto asked = std::chrono::steady_clock::now();
        worker->stop();
        const auto waited = std::chrono::steady_clock::now() - asked;
        log.close();
        if (!held) {
            EXPECT_LT(waited, 3s);
            EXPECT_EQ(log.statuses(), std::vector<std::string>{});
            EXPECT_EQ(log.batches().size(), 1U) << "the segment in progress is the worker's last batch";
            continue;
        }
        EXPECT_GE(waited, 5s) << "both joins of three seconds were waited out";
        EXPECT_EQ(log.statuses(), std::vector<std::string>{KEY + ": system-audio capture thread did not stop; "
                                                                 "late audio callbacks were disabled"});
        worker.reset();  // the given-up thread goes on with what it shares
        {
            std::lock_guard lock(mutex);
            let_go = true;
        }
        changed.notify_all();
        ASSERT_TRUE(testing::eventually([&] { return record->gone.load(); })) << "the thread never finished";
        EXPECT_TRUE(log.batches().empty());
        EXPECT_EQ(log.late_batches(), 0);
    }
}

}  // namespace
}  // namespace tindrel::audio
