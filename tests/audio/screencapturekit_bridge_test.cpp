// The ScreenCaptureKit bridge over a fake framework: the payload of each sample buffer, every
// start step held, failing or never answering, the stop, and what reaches the callbacks from the
// delivery thread.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "audio/macos/screencapturekit_bridge.h"
#include "capture_fake_platform.h"
#include "macos_fakes.h"

namespace tindrel::audio {
namespace {

using namespace std::chrono_literals;
using testing::FakeCaptureScript;
using testing::FakeSampleBuffer;
using testing::FakeScreenCapture;
using testing::Step;

const double NaN = std::numeric_limits<double>::quiet_NaN();

// A status of 0 lets the copy succeed; extraction turns another one, such as -12731, into an
// exception that carries the number.
FakeSampleBuffer buffer_of(std::optional<AudioStreamDescription> description, core::PcmBytes bytes, int status = 0) {
    FakeSampleBuffer buffer;
    buffer.description = description;
    buffer.bytes = std::move(bytes);
    buffer.copy_status = status;
    return buffer;
}

// Values wrap after 255, so byte 256 is 0 again. Neighbouring bytes still differ, which shows up
// lost or shifted bytes.
core::PcmBytes counting_bytes(std::size_t count) {
    core::PcmBytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

TEST(ScreenCaptureKitPayload, ReadsRateChannelsAndFormatWithUsableDefaults) {
    const auto desc = [](std::optional<double> rate, std::optional<double> channels, std::optional<std::uint32_t> flags) {
        return AudioStreamDescription{.sample_rate = rate, .channels_per_frame = channels, .format_flags = flags};
    };
    // A rate is cut to a whole number (44100.7 gives 44100) and falls back to 48000 if it is
    // missing, below 1, not finite or too large for int. A channel count that is missing or 0
    // becomes 2, while 255 is kept. Without the float flag the format is int16.
    const struct {
        const char* what;
        std::optional<AudioStreamDescription> description;
        int rate;
        int channels;
        PcmSampleFormat format;
    } cases[] = {
        {"float stereo at 48 kHz", desc(48000.0, 2.0, AUDIO_FORMAT_FLAG_IS_FLOAT), 48000, 2, PcmSampleFormat::float32},
        {"integer samples", desc(44100.0, 1.0, 0), 44100, 1, PcmSampleFormat::int16},
        {"no flags", desc(44100.0, 1.0, std::nullopt), 44100, 1, PcmSampleFormat::int16},
        {"a fractional rate", desc(44100.7, 2.0, AUDIO_FORMAT_FLAG_IS_FLOAT), 44100, 2, PcmSampleFormat::float32},
        {"no channel count", desc(48000.0, std::nullopt, AUDIO_FORMAT_FLAG_IS_FLOAT), 48000, 2, PcmSampleFormat::float32},
        {"0 channels", desc(48000.0, 0.0, AUDIO_FORMAT_FLAG_IS_FLOAT), 48000, 2, PcmSampleFormat::float32},
        {"255 channels", desc(48000.0, 255.0, AUDIO_FORMAT_FLAG_IS_FLOAT), 48000, 255, PcmSampleFormat::float32},
        {"a rate of 0", desc(0.0, 2.0, AUDIO_FORMAT_FLAG_IS_FLOAT), 48000, 2, PcmSampleFormat::float32},
        {"a rate below 1", desc(0.5, 2.0, AUDIO_FORMAT_FLAG_IS_FLOAT), 48000, 2, PcmSampleFormat::float32},
        {"a negative rate", desc(-48000.0, 2.0, AUDIO_FORMAT_FLAG_IS_FLOAT), 48000, 2, PcmSampleFormat::float32},
        {"a rate that is not a number", desc(NaN, 2.0, AUDIO_FORMAT_FLAG_IS_FLOAT), 48000, 2, PcmSampleFormat::float32},
        {"an infinite rate", desc(std::numeric_limits<double>::infinity(), 2.0, 0), 48000, 2, PcmSampleFormat::int16},
        {"a rate beyond int", desc(1e12, 2.0, 0), 48000, 2, PcmSampleFormat::int16},
        {"no rate", desc(std::nullopt, 2.0, 0), 48000, 2, PcmSampleFormat::int16},
        {"no description at all", std::nullopt, 48000, 2, PcmSampleFormat::int16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 2040 bytes are whole frames in each row: 255 channels of float take 1020 bytes a frame,
        // so two frames, and stereo float takes 8, so 255 frames.
        const auto payload = extract_audio_payload(buffer_of(c.description, counting_bytes(8 * 255)));
        EXPECT_EQ(payload.sample_rate, c.rate);
        EXPECT_EQ(payload.channels, c.channels);
        EXPECT_EQ(payload.format, c.format);
        EXPECT_EQ(payload.bytes, counting_bytes(8 * 255)) << "interleaved bytes must pass as they are";
    }
}

TEST(ScreenCaptureKitPayload, ChannelsOneAfterAnotherAreInterleavedAndAFailedCopyIsAnError) {
    const auto planar = AudioStreamDescription{
        .sample_rate = 48000.0, .channels_per_frame = 2.0,
        .format_flags = AUDIO_FORMAT_FLAG_IS_FLOAT | AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED};
    // Left samples 1, 2, 3; right samples -1, -2, -3.
    std::vector<float> samples = {1, 2, 3, -1, -2, -3};
    // Six floats of 4 bytes make 24 bytes: 12 for the left plane, then 12 for the right.
    core::PcmBytes bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    auto payload = extract_audio_payload(buffer_of(planar, bytes));
    std::vector<float> out(payload.bytes.size() / 4);
    std::memcpy(out.data(), payload.bytes.data(), payload.bytes.size());
    EXPECT_EQ(out, (std::vector<float>{1, -1, 2, -2, 3, -3}));

    // A part frame at the end of each plane is dropped; one channel needs no interleaving.
    bytes.resize(bytes.size() + 3);
    // Now 27 bytes: three whole stereo frames of 8 bytes and 3 bytes left over, so 24 come out.
    payload = extract_audio_payload(buffer_of(planar, bytes));
    EXPECT_EQ(payload.bytes.size(), 24U);
    auto mono = planar;
    mono.channels_per_frame = 1.0;
    // 13 bytes are no whole number of floats, yet a single channel passes untouched, without
    // trimming.
    EXPECT_EQ(extract_audio_payload(buffer_of(mono, counting_bytes(13))).bytes, counting_bytes(13));

    try {
        // The same description and bytes worked above, so the status alone causes the error.
        extract_audio_payload(buffer_of(planar, bytes, -12731));
        ADD_FAILURE() << "a failed copy gave a payload";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "CMBlockBufferCopyDataBytes failed: -12731");
    }
    // An empty buffer is not an error, even with separate planes: it gives an empty payload.
    EXPECT_TRUE(extract_audio_payload(buffer_of(planar, {})).bytes.empty());
}

// Runs one bridge start on a thread of its own, so that the test can hold or stop it.
struct StartRun {
    // Shared with the bridge, so the test can still ask the fake about deliveries after the bridge
    // has been destroyed.
    std::shared_ptr<FakeScreenCapture> fake;
    std::unique_ptr<ScreenCaptureKitBridge> bridge;
    // Guards the four results below: the start thread writes raised, and the callbacks write the
    // others from whatever thread calls them.
    std::mutex mutex;
    std::vector<SystemAudioPayload> payloads;
    std::vector<std::string> errors;
    // One entry for each stop that is told; an entry without a value would be a stop that came
    // without an error text.
    std::vector<std::optional<std::string>> stops;
    // What start() threw, if anything. Only std::runtime_error is caught; another exception would
    // leave the thread function and end the test program.
    std::optional<std::string> raised;
    // Set as the last act of the start thread, after raised, so whoever sees true finds the
    // outcome complete.
    std::atomic<bool> returned{false};
    std::thread thread;

    // The default start wait of 20 s is far above the 5 s that the stop test allows, so a start
    // that merely timed out cannot pass for one that reacted to the stop.
    StartRun(std::vector<FakeCaptureScript> scripts, BridgeTimings timings = {.start_wait_seconds = 20.0, .stop_wait_seconds = 3.0})
        : fake(std::make_shared<FakeScreenCapture>(std::move(scripts))),
          bridge(std::make_unique<ScreenCaptureKitBridge>(fake, timings)) {}
    // The order matters. The thread runs inside bridge->start(), so it has to be joined before the
    // bridge goes. The bridge is then released by hand because members die in reverse order: left
    // alone, it would outlive the mutex and vectors that its callbacks write to.
    ~StartRun() {
        if (thread.joinable()) thread.join();
        bridge.reset();
    }

    // A second start needs finish() first, since assigning to a std::thread that is still joinable
    // ends the program.
    void start() {
        thread = std::thread([this] {
            try {
                bridge->start(
                    [this](SystemAudioPayload payload) {
                        std::lock_guard lock(mutex);
                        payloads.push_back(std::move(payload));
                    },
                    [this](const std::string& error) {
                        std::lock_guard lock(mutex);
                        errors.push_back(error);
                    },
                    [this](const std::optional<std::string>& error) {
                        std::lock_guard lock(mutex);
                        stops.push_back(error);
                    });
            } catch (const std::runtime_error& error) {
                std::lock_guard lock(mutex);
                raised = error.what();
            }
            returned = true;
        });
    }
    // Gives false if start() did not return in time, but still joins. It therefore blocks until
    // start() does return, at the latest when the bridge's own wait runs out.
    bool finish() {
        const bool ended = testing::eventually([&] { return returned.load(); });
        if (thread.joinable()) thread.join();
        return ended;
    }
    // Takes the lock because the delivery thread may be adding a payload at that moment; callers
    // must not hold the mutex already.
    std::size_t payload_count() {
        std::lock_guard lock(mutex);
        return payloads.size();
    }
};

TEST(ScreenCaptureKitBridge, EachFailingStartStepRaisesItsOwnText) {
    // Each row begins with the default script and changes one step, so only that step can explain
    // the outcome.
    const auto script = [](const std::function<void(FakeCaptureScript&)>& change) {
        FakeCaptureScript s;
        change(s);
        return s;
    };
    // A text that comes from the framework is passed on as it is; a refusal without a text, or an
    // answer that never comes, gets the bridge's own wording. No value in raised means the start
    // must succeed.
    const struct {
        const char* what;
        FakeCaptureScript script;
        std::optional<std::string> raised;
    } cases[] = {
        {"the frameworks missing", script([](auto& s) { s.load_error = SCREENCAPTUREKIT_NOT_INSTALLED_MESSAGE; }),
         SCREENCAPTUREKIT_NOT_INSTALLED_MESSAGE},
        {"the permission refused", script([](auto& s) { s.content = Step::fail; }),
         "The user declined TCCs for application, window, display capture"},
        {"no permission answer", script([](auto& s) { s.content = Step::never; }),
         "Timed out while requesting ScreenCaptureKit permission"},
        {"no display", script([](auto& s) { s.displays = 0; }), "ScreenCaptureKit did not return a display"},
        {"the output refused with an error",
         script([](auto& s) { s.add_output = {.success = false, .error = "Stream output already added"}; }),
         "Stream output already added"},
        {"the output refused without one", script([](auto& s) { s.add_output = {.success = false}; }),
         "could not add ScreenCaptureKit audio output"},
        {"the start failing", script([](auto& s) { s.start = Step::fail; }), "Failed to start the stream"},
        {"no start answer", script([](auto& s) { s.start = Step::never; }), "Timed out while starting ScreenCaptureKit"},
        {"everything answering", script([](auto&) {}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows that never answer end only by running out of time, so the waits are short.
        StartRun run({c.script}, {.start_wait_seconds = 0.3, .stop_wait_seconds = 0.3});
        run.start();
        ASSERT_TRUE(run.finish());
        EXPECT_EQ(run.raised, c.raised);
        // Runs after the failed starts too, so stop() has to cope with a capture that never got
        // going.
        run.bridge->stop();
        run.bridge->stop();  // a second stop does nothing
    }
    // The configuration the stream gets: audio on, own sound off, 48 kHz stereo, minimal video.
    StartRun run({FakeCaptureScript{}});
    run.start();
    ASSERT_TRUE(run.finish());
    run.bridge->stop();
    std::lock_guard lock(run.mutex);
    // One entry in the list: a single start configures the stream once.
    EXPECT_EQ(run.fake->configurations, (std::vector<SystemAudioStreamConfiguration>{
                                             {.captures_audio = true, .excludes_current_process_audio = true,
                                              .sample_rate = 48000, .channel_count = 2, .shows_cursor = false,
                                              .width = 2, .height = 2, .queue_depth = 3}}));
}

TEST(ScreenCaptureKitBridge, AStopWhileAStartStepWaitsEndsTheStartQuietlyAndSoon) {
    // These are the two steps where start() waits for an answer from the framework.
    for (const char* step : {"content", "start"}) {
        SCOPED_TRACE(step);
        FakeCaptureScript script;
        (std::string(step) == "content" ? script.content : script.start) = Step::hold;
        StartRun run({script});
        run.start();
        // Without this the stop could come before start() has reached its wait, and the test would
        // pass without trying the case it is about.
        ASSERT_TRUE(testing::eventually([&] { return run.fake->holding(step); }));
        const auto asked = std::chrono::steady_clock::now();
        run.bridge->request_stop();
        ASSERT_TRUE(run.finish());
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "the wait did not watch the stop";
        EXPECT_EQ(run.raised, std::nullopt) << "a stop while starting raised";
        // The held answer now arrives late, when nobody waits for it any more; the bridge must
        // bear that as well.
        run.fake->release(step);
        run.bridge->stop();
        // A bridge serves one capture: once stopped, a start does nothing.
        run.returned = false;
        run.start();
        ASSERT_TRUE(run.finish());
        EXPECT_EQ(run.raised, std::nullopt);
        // The count stays at that of the first run, so the second call did not start the framework
        // again.
        EXPECT_EQ(run.fake->starts(), 1);
    }
}

TEST(ScreenCaptureKitBridge, OnlyAudioBeforeAStopReachesThePayloadCallbackAndOnlyTheFirstBadBufferIsTold) {
    const testing::NativeSpec spec{48000, 2, testing::NativeSample::float32};
    FakeCaptureScript script;
    script.real_time = false;
    // Mixes screen buffers in with the audio. Exactly three payloads are expected below, so these
    // must be passed over.
    script.screen_buffer_every = 1;
    auto good = testing::audio_buffers(testing::silent_native(spec, 0.2), spec, 1024);
    auto bad = good.front();
    bad.copy_status = -12731;
    // The bad buffers come twice in a row and once more after a good one: the error is told once
    // in all, and the good buffers after it still get through.
    script.buffers = {good[0], bad, bad, good[1], bad, good[2]};
    StartRun run({script});
    run.start();
    ASSERT_TRUE(run.finish());
    ASSERT_EQ(run.raised, std::nullopt);
    // Waits for both: the count shows that the good buffers arrived, and the ended delivery that
    // no further payload or error can follow.
    ASSERT_TRUE(testing::eventually([&] { return run.fake->deliveries_running() == 0 && run.payload_count() == 3; }));
    {
        // The block gives the mutex back before stop(), since a callback on the delivery thread
        // takes the same one.
        std::lock_guard lock(run.mutex);
        EXPECT_EQ(run.errors, std::vector<std::string>{"CMBlockBufferCopyDataBytes failed: -12731"});
        for (const auto& payload : run.payloads) {
            EXPECT_EQ(payload.channels, 2);
            EXPECT_EQ(payload.format, PcmSampleFormat::float32);
            // 1024 frames of two 4-byte floats, 8 bytes a frame.
            EXPECT_EQ(payload.bytes.size(), 1024U * 8U);
        }
        EXPECT_TRUE(run.stops.empty());
    }
    run.bridge->stop();
}

TEST(ScreenCaptureKitBridge, AStreamThatStopsByItselfIsToldOnceAndItsLaterBuffersAreIgnored) {
    const testing::NativeSpec spec{48000, 2, testing::NativeSample::float32};
    FakeCaptureScript script;
    script.real_time = false;
    script.buffers = testing::audio_buffers(testing::silent_native(spec, 0.1), spec, 1024);
    script.stops_by_itself = std::optional<std::string>("The display was disconnected");
    StartRun run({script});
    run.start();
    ASSERT_TRUE(run.finish());
    ASSERT_TRUE(testing::eventually([&] { return run.fake->deliveries_running() == 0; }));
    {
        std::lock_guard lock(run.mutex);
        EXPECT_EQ(run.stops, (std::vector<std::optional<std::string>>{"The display was disconnected"}));
        // Equality checks both sides: nothing before the stop was lost and nothing after it was
        // added.
        EXPECT_EQ(run.payloads.size(), script.buffers.size());
    }
    run.bridge->stop();

    // A stop of our own is no news: nothing is told.
    script.stops_by_itself.reset();
    // A new run, because the first bridge has served its one capture.
    StartRun ours({script});
    ours.start();
    ASSERT_TRUE(ours.finish());
    ours.bridge->stop();
    std::lock_guard lock(ours.mutex);
    EXPECT_TRUE(ours.stops.empty());
}

// The delivery thread goes on after a stop request, after a stop that never completes and after
// the bridge is gone: nothing more reaches the callback, and what it touches is still there.
TEST(ScreenCaptureKitBridge, NoPayloadAfterAStopRequestAndAStopThatNeverCompletesKeepsWhatTheStreamUses) {
    const testing::NativeSpec spec{48000, 2, testing::NativeSample::float32};
    FakeCaptureScript script;
    script.stop = Step::never;
    script.delivers_after_stop = true;
    // 1.5 s are 72000 frames, about 70 buffers of 21 ms each, so many are still to come when the
    // stop is requested after the second payload.
    script.buffers = testing::audio_buffers(testing::silent_native(spec, 1.5), spec, 1024);
    auto run = std::make_unique<StartRun>(std::vector<FakeCaptureScript>{script},
                                          BridgeTimings{.start_wait_seconds = 20.0, .stop_wait_seconds = 0.3});
    run->start();
    ASSERT_TRUE(run->finish());
    ASSERT_TRUE(testing::eventually([&] { return run->payload_count() >= 2; }));
    run->bridge->request_stop();
    // Read after request_stop() has returned: a payload that slipped in before that is allowed, a
    // later one is not.
    const std::size_t at_request = run->payload_count();
    // Long enough for about seven more buffers of 21 ms.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(run->payload_count(), at_request) << "a payload arrived after the stop request";
    const auto asked = std::chrono::steady_clock::now();
    run->bridge->stop();
    // The stream never confirms the stop, so stop() has to give up by itself after its 0.3 s; 5 s
    // leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    // The bridge is gone; the framework still holds the stream, its delegate and their owner, and
    // goes on delivering into them.
    run->bridge.reset();
    // Lets the deliveries run out with the bridge already destroyed, so that the count below
    // covers them as well.
    ASSERT_TRUE(testing::eventually([&] { return run->fake->deliveries_running() == 0; }));
    EXPECT_EQ(run->payload_count(), at_request);
    std::lock_guard lock(run->mutex);
    EXPECT_TRUE(run->stops.empty());
}

}  // namespace
}  // namespace tindrel::audio
