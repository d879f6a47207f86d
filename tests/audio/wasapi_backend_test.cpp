// The Windows backend over a fake PortAudio layer with its real workers: the check at every start,
// devices and defaults that change between passes (a headset plugged in and out), listing
// failures, dead workers, and no batch after stop.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/wasapi/windows_wasapi_backend.h"
#include "capture_fake_platform.h"
#include "capture_test_devices.h"
#include "pulse_fixture.h"
#include "wasapi_fake_layer.h"

namespace tindrel::audio {
namespace {

using namespace std::chrono_literals;
using testing::FakePortAudio;
using testing::NativeSpec;
using testing::PacedPart;
using testing::PacedSource;
using testing::wasapi_record;

// Handed to each backend here as its pass interval, kept short so that a change made to the fake
// soon shows in the log.
constexpr double PASS_SECONDS = 0.1;

// A fake whose devices deliver silence in real time in the working format.
std::shared_ptr<FakePortAudio> quiet_devices(std::vector<PortAudioDeviceRecord> devices) {
    // The audio map is filled only for the devices given here. A device added to the fake later
    // has no source, and its reads would block until the stream is closed.
    auto fake = std::make_shared<FakePortAudio>();
    fake->devices = std::move(devices);
    for (const auto& record : fake->devices) {
        // Dereferenced without a check, so each record passed in must carry an index, as those
        // from wasapi_record do.
        const int index = static_cast<int>(*record.index);
        // The factory runs at each stream opening, so a replaced worker gets a new source that
        // starts at frame 0. Its 120 seconds are meant to outlast a test; past the end a read
        // would wait for the close.
        fake->audio[index] = [] {
            const NativeSpec spec{16000, 1, testing::NativeSample::int16};
            return std::make_shared<PacedSource>(
                std::vector<PacedPart>{PacedPart{.pcm = testing::silent_native(spec, 120.0)}}, spec.rate,
                spec.bytes_per_frame());
        };
    }
    return fake;
}

// Covers three moments of the check: no layer at all, a layer without the host API, and a backend
// that is already running.
TEST(WasapiBackend, EveryStartChecksForPortAudioAndItsWasapiHostApiFirst) {
    CaptureLog log;
    WindowsWasapiBackend missing(16000, 1, 30, PASS_SECONDS, std::nullopt, testing::missing_layer());
    try {
        missing.start(log.batch_callback(), log.status_callback());
        ADD_FAILURE() << "started without PortAudio";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), WASAPI_NOT_INSTALLED_MESSAGE);
    }
    // A start that passes the check logs "Listening through WASAPI devices" first, so an empty log
    // shows that the check came before it.
    EXPECT_TRUE(log.statuses().empty()) << "something ran before the check";
    EXPECT_THROW(missing.list_capture_devices(), std::runtime_error);
    EXPECT_EQ(missing.class_name(), "WindowsWasapiBackend");

    auto fake = quiet_devices({wasapi_record(0, "Mic", 1, 16000)});
    // Set without update() because no backend thread exists yet; once a backend runs, changes go
    // through update(), which holds the fake's mutex.
    fake->host_api_error = "Host API not found";
    WindowsWasapiBackend backend(16000, 1, 30, PASS_SECONDS, std::nullopt, testing::loader_of(fake));
    try {
        backend.start(log.batch_callback(), log.status_callback());
        ADD_FAILURE() << "started without the WASAPI host API";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Host API not found");
    }
    // The same backend object is started again, so a refused start must leave it able to start
    // once the error is gone.
    fake->update([](FakePortAudio& f) { f.host_api_error.reset(); });
    backend.start(log.batch_callback(), log.status_callback());
    ASSERT_TRUE(log.wait_for_status("WASAPI: 1 inputs, 0 outputs"));
    // The pass reports its counts before it starts the worker: the stop below comes after both.
    ASSERT_TRUE(log.wait_for_status("Started capture: wasapi:self:0:Mic"));
    // Also while running, the check comes first: a second start raises once WASAPI has gone.
    fake->update([](FakePortAudio& f) { f.host_api_error = "Host API not found"; });
    // The backend is running here, so a start that first looked at "already running" would return
    // quietly instead of throwing.
    EXPECT_THROW(backend.start(log.batch_callback(), log.status_callback()), std::runtime_error);
    fake->update([](FakePortAudio& f) { f.host_api_error.reset(); });
    EXPECT_NO_THROW(backend.start(log.batch_callback(), log.status_callback())) << "a running backend ignores a start";
    backend.stop();
    const auto statuses = log.statuses();
    EXPECT_EQ(statuses.front(), "Listening through WASAPI devices");
    // One start message in the whole log shows that neither the refused nor the ignored start
    // launched a second worker.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Started capture: wasapi:self:0:Mic"), 1);
    EXPECT_EQ(statuses.back(), "Stopped");
}

// A headset plugged in becomes the default microphone and its loopback the default output; the
// next pass moves both sources to it, and back when it is unplugged.
TEST(WasapiBackend, ThePassAfterAHeadsetIsPluggedInOrOutFollowsTheDefaults) {
    // All four devices are given so that each gets audio; the laptop state set below then hides
    // the headset until it is plugged in.
    auto fake = quiet_devices({wasapi_record(1, "Laptop Mic", 1, 16000), wasapi_record(2, "Speakers [Loopback]", 2, 16000, true),
                               wasapi_record(5, "Headset Mic", 1, 16000), wasapi_record(6, "Headset [Loopback]", 2, 16000, true)});
    // Leaves generic_default alone, so after the switch back it still names the headset. That does
    // not matter, because the host API's own default, 1, comes first.
    const auto laptop = [](FakePortAudio& f) {
        f.devices = {wasapi_record(1, "Laptop Mic", 1, 16000), wasapi_record(2, "Speakers [Loopback]", 2, 16000, true)};
        f.host_api = PortAudioHostApiRecord{.index = 0, .default_input_device = 1};
        f.default_loopback = wasapi_record(2, "Speakers [Loopback]", 2, 16000, true);
    };
    const auto headset = [](FakePortAudio& f) {
        f.devices = {wasapi_record(1, "Laptop Mic", 1, 16000), wasapi_record(2, "Speakers [Loopback]", 2, 16000, true),
                     wasapi_record(5, "Headset Mic", 1, 16000), wasapi_record(6, "Headset [Loopback]", 2, 16000, true)};
        // No own default: the system-wide one is of WASAPI and counts.
        f.host_api = PortAudioHostApiRecord{.index = 0, .default_input_device = -1};
        // Its host API 0 equals the index of the record above, which is what lets device 5 stand
        // in for the missing own default of -1.
        f.generic_default = wasapi_record(5, "Headset Mic", 1, 16000, false, 0);
        f.default_loopback = wasapi_record(6, "Headset [Loopback]", 2, 16000, true);
    };
    // Applied before the start, so the first pass already sees only the laptop's two devices.
    fake->update(laptop);
    CaptureLog log;
    WindowsWasapiBackend backend(16000, 1, 30, PASS_SECONDS, std::nullopt, testing::loader_of(fake));
    // With an empty selection the backend captures one microphone and one loopback, the defaults.
    // That is why the headset state, with two of each, still counts as 1 inputs and 1 outputs.
    backend.start(log.batch_callback(), log.status_callback(), {}, CaptureDeviceSelection{});
    ASSERT_TRUE(log.wait_for_status("WASAPI: 1 inputs, 1 outputs"));
    ASSERT_TRUE(log.wait_for_status("Started capture: wasapi:self:1:Laptop Mic"));
    ASSERT_TRUE(log.wait_for_status("Started capture: wasapi:remote:2:Speakers [Loopback]"));

    fake->update(headset);
    ASSERT_TRUE(log.wait_for_status("Started capture: wasapi:self:5:Headset Mic"));
    ASSERT_TRUE(log.wait_for_status("Started capture: wasapi:remote:6:Headset [Loopback]"));
    EXPECT_TRUE(log.wait_for_status("Stopped capture: wasapi:self:1:Laptop Mic"));
    EXPECT_TRUE(log.wait_for_status("Stopped capture: wasapi:remote:2:Speakers [Loopback]"));

    fake->update(laptop);
    // The first start of the laptop microphone is still in the log, so the wait asks for a second
    // one; otherwise the old message would satisfy it.
    ASSERT_TRUE(log.wait_for_status("Started capture: wasapi:self:1:Laptop Mic", 2));
    ASSERT_TRUE(log.wait_for_status("Started capture: wasapi:remote:2:Speakers [Loopback]", 2));
    backend.stop();
    const auto statuses = log.statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "WASAPI: 1 inputs, 1 outputs"), 1)
        << "the counts were repeated although they never changed";
    EXPECT_EQ(statuses.back(), "Stopped");
}

TEST(WasapiBackend, AListingFailureLeavesTheWorkersAloneAndADeadWorkerIsReplaced) {
    auto fake = quiet_devices({wasapi_record(3, "Mic", 1, 16000)});
    CaptureLog log;
    WindowsWasapiBackend backend(16000, 1, 30, PASS_SECONDS, std::nullopt, testing::loader_of(fake));
    backend.start(log.batch_callback(), log.status_callback(), log.activity_callback());
    ASSERT_TRUE(log.wait_for_status("Started capture: wasapi:self:3:Mic"));
    // Frames have to arrive first, so the listing failure meets a worker that is really reading.
    ASSERT_TRUE(log.wait_for_frames(core::Source::self));

    fake->update([](FakePortAudio& f) { f.devices_error = "Unanticipated host error"; });
    // Three failures mean that several passes went wrong in a row, which gives a wrongly stopped
    // worker time to show up in the log.
    ASSERT_TRUE(log.wait_for_status("Could not list WASAPI devices: Unanticipated host error", 3));
    fake->update([](FakePortAudio& f) { f.devices_error.reset(); });
    // Frames of digital silence arrive as activity but must not produce a batch.
    EXPECT_EQ(log.batches().size(), 0U);
    auto statuses = log.statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Stopped capture: wasapi:self:3:Mic"), 0)
        << "a listing failure stopped a worker";

    // The stream fails: the worker dies, and the next pass replaces it.
    fake->update([](FakePortAudio& f) {
        // release() marks the stream closed, so the worker's next read throws. close() would not
        // do here: it calls the fake's update(), which locks the mutex this lambda already runs
        // under. Streams that are gone fail the weak lock and are skipped.
        for (const auto& weak : f.streams)
            if (auto stream = weak.lock()) stream->release();
    });
    ASSERT_TRUE(log.wait_for_status("Capture stopped: wasapi:self:3:Mic"));
    ASSERT_TRUE(log.wait_for_status("Started capture: wasapi:self:3:Mic", 2));
    backend.stop();
    // Closed only after stop() has returned, so that a batch delivered from here on counts as
    // late.
    log.close();
    statuses = log.statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "WASAPI: 1 inputs, 0 outputs"), 1);
    // Exactly one: the released stream reports its error, while the replacement ended by stop()
    // must not report one.
    EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(),
                            [](const std::string& s) { return s.starts_with("wasapi:self:3:Mic: WASAPI read error: "); }),
              1);
    // The two counters are read under separate locks, which is fine only because the backend has
    // stopped and makes no more instances.
    EXPECT_EQ(fake->read<int>([](auto& f) { return f.terminated; }),
              fake->read<int>([](auto& f) { return f.instances; }))
        << "an instance of a pass or a worker was left initialised";
    // Gives a thread that outlived stop() time to deliver something before the late count is read.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.late_batches(), 0);
}

}  // namespace
}  // namespace tindrel::audio
