// The macOS system-audio worker over the real bridge and a fake framework, with the real
// normaliser, segmenter (Silero), gate and frame clock: espeak-ng speech as 48 kHz stereo float
// buffers (interleaved, or one channel after another) comes back as batches at the times it was
// delivered; a format change, a flood while the capture thread stalls, a stream that stops by
// itself, and a bridge that fails its stop.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/macos/mac_capture_devices.h"
#include "audio/macos/mac_system_audio_worker.h"
#include "audio/macos/macos_audio_backend.h"
#include "audio/silero_vad.h"
#include "capture_fake_platform.h"
#include "core/logging.h"
#include "heard_audio.h"
#include "macos_fakes.h"
#include "pulse_fixture.h"

namespace tindrel::audio {
namespace {

using namespace std::chrono_literals;
using testing::FakeCaptureScript;
using testing::FakeMicrophones;
using testing::FakeScreenCapture;
using testing::NativeSpec;
using testing::Step;

const NativeSpec SYSTEM_FORMAT{48000, 2, testing::NativeSample::float32};
const std::string KEY(MAC_SYSTEM_AUDIO_KEY);

CaptureDevice system_audio() { return build_macos_capture_devices({}, true).at(0); }

// Speech after a short silence, then silence that closes it, as 1,024-frame buffers.
std::vector<testing::FakeSampleBuffer> speech_buffers(const NativeSpec& spec, bool as_planar = false) {
    core::PcmBytes pcm = testing::silent_native(spec, 0.5);
    const auto speech = testing::spoken_native(spec);
    pcm.insert(pcm.end(), speech.begin(), speech.end());
    const auto after = testing::silent_native(spec, 2.5);
    pcm.insert(pcm.end(), after.begin(), after.end());
    return testing::audio_buffers(pcm, spec, 1024, as_planar);
}

std::vector<testing::PlayedPart> speech_reference() {
    return {testing::PlayedPart{.reference = testing::joined({testing::silence_16k(0.5), testing::spoken_samples_16k(),
                                                               testing::silence_16k(2.5)})}};
}

// When the n-th capture began delivering, for where its audio was heard.
std::vector<double> delivered_by(const std::shared_ptr<FakeScreenCapture>& fake, std::size_t capture) {
    return {fake->capture_started_at().at(capture)};
}

struct SystemRun {
    CaptureLog log;
    std::atomic<int> frames{0};
    std::mutex name_mutex;
    std::string thread_name;
    ActivityCallback activity() {
        return [this](const core::ActivityUpdate&) {
            if (frames.fetch_add(1) == 0) {
                std::lock_guard lock(name_mutex);
                thread_name = core::current_thread_name();
            }
        };
    }
};

TEST(MacSystemAudioWorker, SpeechInFloatBuffersComesBackAsBatchesAtTheTimesItWasDelivered) {
    for (const bool as_planar : {false, true}) {
        SCOPED_TRACE(as_planar ? "one channel after another" : "interleaved");
        FakeCaptureScript script;
        script.buffers = speech_buffers(SYSTEM_FORMAT, as_planar);
        script.screen_buffer_every = 10;
        auto fake = std::make_shared<FakeScreenCapture>(std::vector<FakeCaptureScript>{script});
        SystemRun run;
        MacSystemAudioCaptureWorker worker(system_audio(), run.log.batch_callback(), run.activity(),
                                           run.log.status_callback(), testing::bridges_over(fake));
        EXPECT_EQ(worker.thread_name(), "tindrel-screencapturekit");
        worker.start();
        ASSERT_TRUE(run.log.wait_for_batches(core::Source::remote, 1, 30s));
        worker.stop();
        EXPECT_EQ(run.log.statuses(), std::vector<std::string>{});
        {
            std::lock_guard lock(run.name_mutex);
            EXPECT_EQ(run.thread_name, "tindrel-screencapturekit");
        }
        const auto batch = run.log.batches().at(0);
        EXPECT_EQ(batch.device_name, KEY);
        EXPECT_NEAR(batch.ended_at - batch.started_at, static_cast<double>(batch.pcm_bytes.size()) / 32000.0, 1e-6);
        const auto where = testing::heard(batch, speech_reference(), delivered_by(fake, 0));
        ASSERT_TRUE(where) << "the batch does not hold the spoken audio";
        // A buffer is delivered once it has played, a little after its first sample was heard.
        EXPECT_NEAR(batch.started_at, where->wall, 0.3);
    }
}

// While the speech model loads (here: two seconds), the stream delivers more than the queue holds;
// the capture thread takes the payloads meanwhile, so the first words are still in the batch.
TEST(MacSystemAudioWorker, WhatArrivesWhileTheSpeechModelLoadsIsKept) {
    FakeCaptureScript script;
    core::PcmBytes pcm = testing::silent_native(SYSTEM_FORMAT, 0.1);
    const auto speech = testing::spoken_native(SYSTEM_FORMAT);
    pcm.insert(pcm.end(), speech.begin(), speech.end());
    const auto after = testing::silent_native(SYSTEM_FORMAT, 2.5);
    pcm.insert(pcm.end(), after.begin(), after.end());
    script.buffers = testing::audio_buffers(pcm, SYSTEM_FORMAT, 1024);
    auto fake = std::make_shared<FakeScreenCapture>(std::vector<FakeCaptureScript>{script});
    SystemRun run;
    MacSystemAudioCaptureWorker worker(system_audio(), run.log.batch_callback(), run.activity(), run.log.status_callback(),
                                       testing::bridges_over(fake), [] {
                                           std::this_thread::sleep_for(2s);
                                           return std::make_unique<SileroStreamingVad>();
                                       });
    worker.start();
    ASSERT_TRUE(run.log.wait_for_batches(core::Source::remote, 1, 40s));
    worker.stop();
    const auto batch = run.log.batches().at(0);
    const std::vector<testing::PlayedPart> played = {testing::PlayedPart{.reference = testing::joined(
        {testing::silence_16k(0.1), testing::spoken_samples_16k(), testing::silence_16k(2.5)})}};
    const auto where = testing::heard(batch, played, delivered_by(fake, 0));
    ASSERT_TRUE(where) << "the batch does not hold the spoken audio";
    EXPECT_LT(where->position, 0.15) << "the words said while the model loaded were lost";
    EXPECT_NEAR(batch.started_at, where->wall, 0.3);
}

// The old format's audio up to its last whole input frame still reaches the segmenter: the old
// normaliser is flushed with padding before the new one takes over.
TEST(MacSystemAudioWorker, AFormatChangeFlushesTheOldFormatsAudioBeforeTheNewOneTakesOver) {
    const NativeSpec first{48000, 2, testing::NativeSample::float32};
    const NativeSpec second{44100, 1, testing::NativeSample::int16};
    // Lengths that leave part of a frame in each normaliser.
    const auto one = testing::audio_buffers(testing::silent_native(first, 0.517), first, 1024);
    const auto two = testing::audio_buffers(testing::silent_native(second, 0.493), second, 1000);
    FakeCaptureScript script;
    script.real_time = false;
    script.buffers = one;
    script.buffers.insert(script.buffers.end(), two.begin(), two.end());
    auto fake = std::make_shared<FakeScreenCapture>(std::vector<FakeCaptureScript>{script});
    SystemRun run;
    MacSystemAudioCaptureWorker worker(system_audio(), run.log.batch_callback(), run.activity(),
                                       run.log.status_callback(), testing::bridges_over(fake));
    worker.start();
    // Everything delivered and taken off the queue, and the segmenter built (frames reach it), however
    // long the speech model takes to load: a stop before that would outlast the stop's join limit.
    ASSERT_TRUE(testing::eventually([&] {
        return fake->deliveries_running() == 0 && fake->starts() == 1 && worker.queued_payloads() == 0 &&
               run.frames.load() > 0;
    }));
    worker.stop();
    // What each format amounts to, in whole frames with a padded last one.
    const auto frames_of = [](const std::vector<testing::FakeSampleBuffer>& buffers, const NativeSpec& spec) {
        PcmFrameNormalizer normalizer(spec.rate, spec.channels, 16000, 30,
                                      spec.sample == testing::NativeSample::float32 ? PcmSampleFormat::float32
                                                                                     : PcmSampleFormat::int16);
        std::size_t frames = 0;
        for (const auto& buffer : buffers) frames += normalizer.feed(buffer.bytes).size();
        return frames + normalizer.flush(true).size();
    };
    EXPECT_EQ(static_cast<std::size_t>(run.frames.load()), frames_of(one, first) + frames_of(two, second));
}

// The activity callback holds the capture thread while 200 buffers arrive: the queue keeps the
// newest 64, and the delivery thread is never held up.
TEST(MacSystemAudioWorker, AFloodWhileTheCaptureThreadStallsKeepsTheNewest64Buffers) {
    // 1,440 frames each: one working frame per buffer. A first burst, which the capture thread
    // takes and stalls on; then, once it stalls (however long the speech model took to load), the
    // flood, all at once.
    auto buffers = testing::audio_buffers(testing::silent_native(SYSTEM_FORMAT, 0.03 * 220), SYSTEM_FORMAT, 1440);
    for (auto& buffer : buffers) buffer.seconds = 0.0;
    FakeCaptureScript script;
    script.buffers.assign(buffers.begin(), buffers.begin() + 20);
    script.buffers.push_back(testing::gate_until_released("flood"));
    script.buffers.insert(script.buffers.end(), buffers.begin() + 20, buffers.end());
    auto fake = std::make_shared<FakeScreenCapture>(std::vector<FakeCaptureScript>{script});
    std::mutex mutex;
    std::condition_variable changed;
    bool stalled = false;
    bool go_on = false;
    std::atomic<int> frames{0};
    CaptureLog log;
    MacSystemAudioCaptureWorker worker(
        system_audio(), log.batch_callback(),
        [&](const core::ActivityUpdate&) {
            std::unique_lock lock(mutex);
            if (!stalled) {
                stalled = true;
                changed.notify_all();
                changed.wait(lock, [&] { return go_on; });
            }
            ++frames;
        },
        log.status_callback(), testing::bridges_over(fake));
    worker.start();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return stalled; }));
    }
    fake->release("flood");
    ASSERT_TRUE(testing::eventually([&] { return fake->deliveries_running() == 0 && !fake->delivered_at().empty(); }));
    EXPECT_EQ(fake->delivered_at().size(), 220U) << "the delivery thread was held up";
    EXPECT_EQ(worker.queued_payloads(), 64U);
    {
        std::lock_guard lock(mutex);
        go_on = true;
    }
    changed.notify_all();
    ASSERT_TRUE(testing::eventually([&] { return worker.queued_payloads() == 0; }));
    std::this_thread::sleep_for(500ms);
    worker.stop();
    // The first burst (one frame of it stalled), the 64 newest of the flood and the padded tail.
    EXPECT_LE(frames.load(), 20 + 64 + 2);
    EXPECT_GE(frames.load(), 64);
}

// A stream that stops by itself ends its worker after its queue and tail, with its error as a
// status; the next pass starts a fresh worker with a fresh bridge, and system audio goes on.
TEST(MacSystemAudioWorker, AStreamThatStopsByItselfComesBackWithTheNextPass) {
    FakeCaptureScript first;
    first.buffers = speech_buffers(SYSTEM_FORMAT);
    first.stops_by_itself = std::optional<std::string>("The stream was stopped by the system");
    FakeCaptureScript second;
    second.buffers = speech_buffers(SYSTEM_FORMAT);
    auto fake = std::make_shared<FakeScreenCapture>(std::vector<FakeCaptureScript>{first, second});
    auto microphones = std::make_shared<FakeMicrophones>();
    CaptureLog log;
    {
        MacOSAudioBackend backend({.microphone_provider = microphones,
                                   .reconcile_seconds = 0.1,
                                   .system_worker_factory = testing::system_workers_over(fake)});
        backend.start(log.batch_callback(), log.status_callback());
        ASSERT_TRUE(log.wait_for_status(KEY + ": system-audio stream stopped: The stream was stopped by the system", 1, 40s));
        ASSERT_TRUE(log.wait_for_batches(core::Source::remote, 2, 40s));
        backend.stop();
        log.close();
    }
    EXPECT_EQ(fake->starts(), 2) << "no fresh bridge";
    const auto starts = fake->capture_started_at();
    ASSERT_EQ(starts.size(), 2U);
    const auto batches = log.batches();
    ASSERT_EQ(batches.size(), 2U);
    // One batch from each capture, each at its own delivery's times: the gap lies between them.
    const auto first_heard = testing::heard(batches[0], speech_reference(), std::vector<double>{starts[0]});
    const auto second_heard = testing::heard(batches[1], speech_reference(), std::vector<double>{starts[1]});
    ASSERT_TRUE(first_heard && second_heard);
    EXPECT_NEAR(batches[0].started_at, first_heard->wall, 0.3);
    EXPECT_NEAR(batches[1].started_at, second_heard->wall, 0.3);
    const auto statuses = log.statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "macOS audio: 0 inputs, 1 system outputs"), 1)
        << "the counts were repeated for a restart";
    for (const auto& text : statuses) {
        EXPECT_FALSE(text.starts_with("Capture stopped")) << text;
        EXPECT_FALSE(text.starts_with("Started capture")) << text;
    }
    EXPECT_EQ(log.late_batches(), 0);
}

TEST(MacSystemAudioWorker, ARestartThatKeepsFailingIsReportedOnEveryPass) {
    FakeCaptureScript first;
    first.real_time = false;
    first.buffers = testing::audio_buffers(testing::silent_native(SYSTEM_FORMAT, 0.2), SYSTEM_FORMAT, 1024);
    first.stops_by_itself = std::optional<std::string>();  // no error given: no status of its own
    FakeCaptureScript refused;
    refused.content = Step::fail;
    auto fake = std::make_shared<FakeScreenCapture>(std::vector<FakeCaptureScript>{first, refused});
    CaptureLog log;
    MacOSAudioBackend backend({.microphone_provider = std::make_shared<FakeMicrophones>(),
                               .reconcile_seconds = 0.1,
                               .system_worker_factory = testing::system_workers_over(fake)});
    backend.start(log.batch_callback(), log.status_callback());
    const std::string unavailable =
        "System audio capture is unavailable: The user declined TCCs for application, window, display capture. "
        "Check Privacy & Security > Screen & System Audio Recording.";
    ASSERT_TRUE(log.wait_for_status(unavailable, 3, 40s));
    backend.stop();
    const auto statuses = log.statuses();
    EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(),
                            [](const std::string& s) { return s.find("system-audio stream stopped") != std::string::npos; }),
              0);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "macOS audio: 0 inputs, 1 system outputs"), 1);
    EXPECT_GE(fake->starts(), 4);
}

// A bridge whose stop request and stop fail, and a stop while the permission question is open.
class FailingStopBridge : public SystemAudioBridge {
public:
    void start(PayloadCallback, BridgeErrorCallback, StreamStoppedCallback) override {}
    void request_stop() override { throw std::runtime_error("the stream is gone"); }
    void stop() override { throw std::runtime_error("stopCapture failed"); }
};

TEST(MacSystemAudioWorker, StopsEvenWhenTheBridgeFailsOrStillWaitsForPermission) {
    SystemRun run;
    std::atomic<int> detectors_built{0};
    MacSystemAudioCaptureWorker failing(system_audio(), run.log.batch_callback(), {}, run.log.status_callback(),
                                        [] { return std::make_unique<FailingStopBridge>(); },
                                        [&detectors_built]() -> std::unique_ptr<SpeechDetector> {
                                            auto detector = std::make_unique<SileroStreamingVad>();
                                            ++detectors_built;
                                            return detector;
                                        });
    failing.start();
    // Stopped once the speech model has loaded: a stop during a load that outlasts the join limit
    // (a busy machine) is a thread that did not stop, not what is tried here.
    ASSERT_TRUE(testing::eventually([&] { return detectors_built.load() == 1; }));
    failing.stop();
    EXPECT_EQ(run.log.statuses(), (std::vector<std::string>{KEY + ": could not request system-audio stop: the stream is gone",
                                                            KEY + ": could not finalize system-audio stream: stopCapture failed"}));

    FakeCaptureScript held;
    held.content = Step::hold;
    auto fake = std::make_shared<FakeScreenCapture>(std::vector<FakeCaptureScript>{held});
    SystemRun waiting;
    MacSystemAudioCaptureWorker worker(system_audio(), waiting.log.batch_callback(), {}, waiting.log.status_callback(),
                                       testing::bridges_over(fake));
    worker.start();
    ASSERT_TRUE(testing::eventually([&] { return fake->holding("content"); }));
    const auto asked = std::chrono::steady_clock::now();
    worker.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << "the stop waited out a join";
    EXPECT_EQ(waiting.log.statuses(), std::vector<std::string>{});
    fake->release("content");
}

}  // namespace
}  // namespace tindrel::audio
