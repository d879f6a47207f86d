// The macOS listing and backend over a fake microphone provider and a fake framework, with the
// real workers: keys and labels, the always-listed system audio, the fallback after a listing
// failure with and without a held selection, defaults that change, and dead workers replaced
// without a status of their own.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/macos/mac_capture_devices.h"
#include "audio/macos/mac_system_audio_worker.h"
#include "audio/macos/macos_audio_backend.h"
#include "capture_fake_platform.h"
#include "macos_fakes.h"
#include "pulse_fixture.h"

namespace tindrel::audio {
namespace {

using namespace std::chrono_literals;
using testing::FakeCaptureScript;
using testing::FakeMicrophones;
using testing::FakeRecorderSetup;
using testing::FakeScreenCapture;

// The first test calls the listing function directly and checks the entries it returns. The others
// run a whole backend through MacBackendRun, which swaps the fake microphone provider's answers
// while the backend is reconciling. Statuses set the pace: a test waits for the one that reports
// the current state before it makes the next change, so each state is really reached. What was
// opened or started is then read from counters in the fakes, which also reveal a restart that no
// status mentions.
MicrophoneRecord mic(std::optional<std::string> id, std::optional<std::string> name) {
    return MicrophoneRecord{.id = std::move(id), .name = std::move(name)};
}

TEST(MacCaptureDevices, MicrophonesGetKeysByIdAndLabelAndSystemAudioIsAlwaysTheDefault) {
    // The key is built from cleaned text, while the backend id keeps the raw id. So "usb\n7" gives
    // "usb 7" in the key but stays unchanged in backend_id. A missing or empty id falls back to
    // the list position, and a missing or empty name to "Microphone 1". A name of blanks is not
    // empty, so it gets no fallback and trims down to nothing.
    const struct {
        const char* what;
        MicrophoneRecord record;
        std::string key;
        std::string backend_id;
    } cases[] = {
        {"an id and a name", mic("BuiltInMicrophoneDevice", "MacBook Pro Microphone"),
         "macos:self:BuiltInMicrophoneDevice:MacBook Pro Microphone", "BuiltInMicrophoneDevice"},
        {"no id", mic(std::nullopt, "USB Mic"), "macos:self:1:USB Mic", "1"},
        {"an empty id", mic("", "USB Mic"), "macos:self:1:USB Mic", "1"},
        {"no name", mic("usb-7", std::nullopt), "macos:self:usb-7:Microphone 1", "usb-7"},
        {"an empty name", mic("usb-7", ""), "macos:self:usb-7:Microphone 1", "usb-7"},
        {"a name of blanks gives an empty label", mic("usb-7", "   "), "macos:self:usb-7:", "usb-7"},
        {"a padded name", mic("usb-7", "  Yeti  "), "macos:self:usb-7:Yeti", "usb-7"},
        {"control characters", mic("usb\n7", "Ye\tti\x1b"), "macos:self:usb 7:Ye ti", "usb\n7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // At list position 1, behind another microphone.
        const auto devices = build_macos_capture_devices({mic("first", "First"), c.record}, true, "first");
        // Two microphones plus the system audio entry. This has to be an ASSERT, because the next
        // line indexes into the list.
        ASSERT_EQ(devices.size(), 3U);
        const CaptureDevice& device = devices[1];
        EXPECT_EQ(device.name, c.key);
        EXPECT_EQ(device.backend_id, c.backend_id);
        EXPECT_EQ(device.index, 1);
        EXPECT_EQ(device.source, core::Source::self);
        EXPECT_EQ(device.sample_rate, 48000);
        EXPECT_EQ(device.channels, 1);
        EXPECT_EQ(device.backend, "coreaudio");
        EXPECT_FALSE(device.is_loopback);
        // The default id passed in is "first", so only the entry at position 0 may carry the flag.
        EXPECT_FALSE(device.is_default);
        EXPECT_TRUE(devices[0].is_default);
    }
    // With no microphones at all, the system audio entry is still there and comes first.
    const auto system = build_macos_capture_devices({}, true).at(0);
    EXPECT_EQ(system, (CaptureDevice{.name = "macos:remote:system", .source = core::Source::remote, .index = std::nullopt,
                                     .backend_id = "system", .sample_rate = 48000, .channels = 2, .is_loopback = true,
                                     .backend = "screencapturekit", .is_default = true}));
    // With the second argument false there is no system audio entry, which leaves just the one
    // microphone.
    EXPECT_TRUE(build_macos_capture_devices({mic("a", "A")}, false).size() == 1);
    // A later microphone with the same key replaces the earlier one in its place.
    const auto twice = build_macos_capture_devices({mic("a", "A"), mic("b", "B"), mic("a", "A")}, false, "a");
    ASSERT_EQ(twice.size(), 2U);
    EXPECT_EQ(twice[0].name, "macos:self:a:A");
    // The index is the position in the provider's list, not in the result: "a" appears at 0 and 2,
    // and the later record wins, so slot 0 holds index 2.
    EXPECT_EQ(twice[0].index, 2);
    EXPECT_EQ(twice[1].name, "macos:self:b:B");
}

// Real workers over fakes that deliver nothing: microphones that block until closed, a system
// stream that stays quiet.
struct MacBackendRun {
    // The inner braces make one default script, which has no buffers and never ends by itself. The
    // fake reuses its last script for later starts, so one is enough, but an empty vector would
    // make load() throw.
    std::shared_ptr<FakeScreenCapture> screen = std::make_shared<FakeScreenCapture>(std::vector<FakeCaptureScript>{{}});
    std::shared_ptr<FakeMicrophones> microphones = std::make_shared<FakeMicrophones>();
    CaptureLog log;

    // No selection and a default-constructed CaptureDeviceSelection are different cases: after a
    // listing failure the first keeps system audio and the second drops it. Declare the backend
    // after the run, so that it is destroyed first; the fake recorders hold a plain reference to
    // the microphones.
    std::unique_ptr<MacOSAudioBackend> backend(std::optional<CaptureDeviceSelection> selection = std::nullopt) {
        return std::make_unique<MacOSAudioBackend>(MacOSAudioBackendOptions{
            .microphone_provider = microphones,
            .reconcile_seconds = 0.1,
            .system_worker_factory = testing::system_workers_over(screen),
            .device_selection = std::move(selection)});
    }
    // The list, the default and the setups change under one lock, so a pass can't see a new list
    // beside old setups. Inside update, call none of the provider's own locking methods: the mutex
    // is not recursive.
    void set_microphones(std::vector<MicrophoneRecord> records, std::optional<std::string> default_id = std::nullopt) {
        microphones->update([&](FakeMicrophones& p) {
            p.microphones = std::move(records);
            p.default_id = std::move(default_id);
            for (const auto& record : p.microphones)
                p.setups[record.id.value_or("")] = FakeRecorderSetup{.block_until_closed = true};
        });
    }
    // Entries are recorded before the fake checks for an open error, so refused attempts show up
    // here too.
    std::vector<std::string> opened() { return microphones->opened_recorders(); }
};

TEST(MacOSBackend, WithoutASelectionAListingFailureKeepsSystemAudioAlone) {
    MacBackendRun run;
    run.set_microphones({mic("a", "Built-in"), mic("b", "Headset")});
    auto backend = run.backend();
    EXPECT_EQ(backend->class_name(), "MacOSAudioBackend");
    backend->start(run.log.batch_callback(), run.log.status_callback());
    ASSERT_TRUE(run.log.wait_for_status("macOS audio: 2 inputs, 1 system outputs"));
    ASSERT_TRUE(testing::eventually([&] { return run.screen->starts() == 1; }));

    run.microphones->update([](FakeMicrophones& p) { p.list_error = "the recorder library is gone"; });
    ASSERT_TRUE(run.log.wait_for_status("Could not list CoreAudio devices: the recorder library is gone"));
    ASSERT_TRUE(run.log.wait_for_status("macOS audio: 0 inputs, 1 system outputs"));
    run.microphones->update([](FakeMicrophones& p) { p.list_error.reset(); });
    // The same text was already logged at startup, so only a second occurrence proves the
    // recovery.
    ASSERT_TRUE(run.log.wait_for_status("macOS audio: 2 inputs, 1 system outputs", 2));
    backend->stop();

    // Read after stop(), so that "Stopped" can be checked as the last entry.
    const auto statuses = run.log.statuses();
    EXPECT_EQ(statuses.front(), "Listening through CoreAudio and ScreenCaptureKit");
    EXPECT_EQ(statuses.back(), "Stopped");
    for (const auto& text : statuses) {
        EXPECT_FALSE(text.starts_with("Started capture")) << text;
        EXPECT_FALSE(text.starts_with("Stopped capture")) << text;
        EXPECT_FALSE(text.starts_with("Capture stopped")) << text;
    }
    // Each bridge start raises this count when it loads, so 1 means the original stream lived
    // through both the failure and the recovery.
    EXPECT_EQ(run.screen->starts(), 1) << "the system audio was restarted by the listing failure";
}

TEST(MacOSBackend, WithTheDefaultSelectionAListingFailureStopsBothUntilTheListingWorksAgain) {
    MacBackendRun run;
    run.set_microphones({mic("a", "Built-in"), mic("b", "Headset")}, "b");
    auto backend = run.backend(CaptureDeviceSelection{});
    backend->start(run.log.batch_callback(), run.log.status_callback());
    ASSERT_TRUE(run.log.wait_for_status("macOS audio: 1 inputs, 1 system outputs"));
    ASSERT_TRUE(testing::eventually([&] { return run.opened().size() == 1 && run.screen->starts() == 1; }));
    // The fields are id, rate, channels and block size: 1440 frames at 48000 Hz is 30 ms. "a"
    // comes first in the list, so opening "b" shows that the default id decided.
    EXPECT_EQ(run.opened(), std::vector<std::string>{"b 48000 1 1440"}) << "the default microphone was not chosen";

    run.microphones->update([](FakeMicrophones& p) { p.list_error = "kAudioHardwareNotRunningError"; });
    ASSERT_TRUE(run.log.wait_for_status("macOS audio: 0 inputs, 0 system outputs"));
    // Both changes go into one update. Otherwise a pass in between could list successfully with
    // "b" still the default and reopen it.
    run.microphones->update([](FakeMicrophones& p) {
        p.list_error.reset();
        p.default_throws = true;  // no default known: the first by name
    });
    ASSERT_TRUE(run.log.wait_for_status("macOS audio: 1 inputs, 1 system outputs", 2));
    EXPECT_TRUE(testing::eventually([&] { return run.opened().size() == 2 && run.screen->starts() == 2; }));
    backend->stop();
    // "Built-in" sorts before "Headset", so "a" is opened once the default is unknown. Comparing
    // the whole list also rules out extra opens in between.
    EXPECT_EQ(run.opened(), (std::vector<std::string>{"b 48000 1 1440", "a 48000 1 1440"}));
    EXPECT_EQ(run.screen->starts(), 2);
}

TEST(MacOSBackend, ADeadMicrophoneWorkerIsReplacedSilently) {
    MacBackendRun run;
    run.set_microphones({mic("a", "Built-in")}, "a");
    // The open itself throws, so no recorder is created and the blocking setup for "a" is never
    // used.
    run.microphones->update([](FakeMicrophones& p) { p.open_errors["a"] = "kAudioHardwareIllegalOperationError"; });
    auto backend = run.backend(testing::choose(std::string(AUDIO_DEVICE_AUTO), std::string(AUDIO_DEVICE_DISABLED)));
    backend->start(run.log.batch_callback(), run.log.status_callback());
    const std::string refused = "macos:self:a:Built-in: microphone access failed: kAudioHardwareIllegalOperationError. "
                                "Check Privacy & Security > Microphone.";
    // Refused access is tried again on every pass.
    ASSERT_TRUE(run.log.wait_for_status(refused, 3));
    backend->stop();
    const auto statuses = run.log.statuses();
    // The worker was refused at least three times, yet the device counts did not change, so the
    // summary must appear just once.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "macOS audio: 1 inputs, 0 system outputs"), 1);
    for (const auto& text : statuses) {
        EXPECT_FALSE(text.starts_with("Capture stopped")) << text;
        EXPECT_FALSE(text.starts_with("Started capture")) << text;
    }
    // With the output disabled, no bridge may even load.
    EXPECT_EQ(run.screen->starts(), 0);
}

}  // namespace
}  // namespace tindrel::audio
