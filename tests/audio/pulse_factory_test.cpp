/*
 * Checks which backend create_audio_backend picks for a platform name, and how the backends and
 * availability probes fail on a Linux build that lacks the Windows and macOS layers. Failures
 * arrive in two ways, as an exception from the call or as a status text through the callback, and
 * the tests pin down which one applies in each case. Statuses of the macOS backend are collected
 * in a CaptureLog and waited for, so they may arrive after start has returned.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "audio/capture.h"
#include "audio/capture_availability.h"
#include "audio/macos/microphone_provider.h"
#include "audio/macos/screencapturekit_bridge.h"
#include "audio/wasapi/portaudio_layer.h"
#include "pulse_fixture.h"

namespace tindrel::audio {
namespace {

using namespace std::chrono_literals;

TEST(CreateAudioBackend, EachPlatformGetsItsBackendAndEveryOtherOneNone) {
    // Names are matched with their case, so "Linux" and "Darwin" are unsupported. A version suffix
    // is no general rule either: "linux2" is accepted, "darwin23" is not.
    const struct {
        std::string platform;
        std::string class_name;
    } cases[] = {
        {"linux", "LinuxPulseAudioBackend"},
        {"linux2", "LinuxPulseAudioBackend"},
        {"win32", "WindowsWasapiBackend"},
        {"windows", "WindowsWasapiBackend"},
        {"darwin", "MacOSAudioBackend"},
        {"darwin23", "UnsupportedAudioBackend"},
        {"Darwin", "UnsupportedAudioBackend"},
        {"freebsd14", "UnsupportedAudioBackend"},
        {"Linux", "UnsupportedAudioBackend"},
        {"", "UnsupportedAudioBackend"},
    };
    for (const auto& c : cases) {
        const auto backend = create_audio_backend(c.platform);
        ASSERT_TRUE(backend) << c.platform;
        EXPECT_EQ(backend->class_name(), c.class_name) << c.platform;
        // Only the unsupported backend is started here; the others have real capture code behind
        // them.
        if (c.class_name != "UnsupportedAudioBackend") continue;
        EXPECT_TRUE(backend->list_capture_devices().empty());
        std::string reported;
        try {
            // This backend reports the same text twice, first through the status callback and then
            // as the exception, so both are compared.
            backend->start([](const core::AudioBatch&) {}, [&](const std::string& text) { reported = text; });
            ADD_FAILURE() << "an unsupported platform started: " << c.platform;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "Audio capture is not supported on this platform: " + c.platform);
        }
        EXPECT_EQ(reported, "Audio capture is not supported on this platform: " + c.platform);
    }
    EXPECT_EQ(create_audio_backend()->class_name(), "LinuxPulseAudioBackend") << "this build runs on Linux";
}

// This build has neither PortAudio's WASAPI nor CoreAudio and ScreenCaptureKit: their backends
// fail as a missing layer does.
TEST(CreateAudioBackend, TheWindowsAndMacOSBackendsOfThisBuildFailAsAMissingLayerDoes) {
    const auto windows = create_audio_backend("win32");
    CaptureLog windows_log;
    try {
        windows->start(windows_log.batch_callback(), windows_log.status_callback());
        ADD_FAILURE() << "the Windows backend started";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), WASAPI_NOT_INSTALLED_MESSAGE);
    }
    // Here the exception is the only report: a missing layer leaves no status behind, unlike an
    // unsupported platform.
    EXPECT_TRUE(windows_log.statuses().empty());
    EXPECT_THROW(windows->list_capture_devices(), std::runtime_error);
    // Stopping after a failed start must be harmless.
    windows->stop();

    const auto mac = create_audio_backend("darwin");
    try {
        mac->list_capture_devices();
        ADD_FAILURE() << "the macOS backend listed devices";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), COREAUDIO_NOT_INSTALLED_MESSAGE);
    }
    // Started as the window starts it, with the default selection: nothing can be captured, and
    // every pass says why.
    CaptureLog selected;
    // With a selection, start does not throw when the device listing fails; the reason and the
    // resulting counts come as statuses.
    mac->start(selected.batch_callback(), selected.status_callback(), {}, CaptureDeviceSelection{});
    EXPECT_TRUE(selected.wait_for_status(std::string("Could not list CoreAudio devices: ") + COREAUDIO_NOT_INSTALLED_MESSAGE));
    EXPECT_TRUE(selected.wait_for_status("macOS audio: 0 inputs, 0 system outputs"));
    // The callbacks point into the log, which is declared after the backend and so destroyed
    // before it. Stopping first keeps a late status from reaching a dead log.
    mac->stop();

    // Without a selection the system audio is still tried, and says it cannot be reached.
    const auto unselected = create_audio_backend("darwin");
    // A fresh log keeps the statuses of the run with a selection from satisfying the wait below.
    CaptureLog log;
    unselected->start(log.batch_callback(), log.status_callback());
    EXPECT_TRUE(log.wait_for_status(std::string("System audio capture is unavailable: ") +
                                    SCREENCAPTUREKIT_NOT_INSTALLED_MESSAGE +
                                    ". Check Privacy & Security > Screen & System Audio Recording."));
    unselected->stop();
}

TEST(CaptureAvailability, TheProbesOfThisBuildSayTheLayersAreNotInstalled) {
    const struct {
        const char* what;
        std::string (*probe)();
        // A std::string rather than a char pointer, so that the comparison with what() below
        // compares text and not addresses.
        std::string expected;
    } cases[] = {
        {"WASAPI", check_wasapi_available, WASAPI_NOT_INSTALLED_MESSAGE},
        {"macOS", check_macos_capture_available, SCREENCAPTUREKIT_NOT_INSTALLED_MESSAGE},
    };
    for (const auto& c : cases) {
        try {
            // The returned string is ignored, since a probe that returns at all has already failed
            // the test.
            c.probe();
            ADD_FAILURE() << c.what << " is available on Linux";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.expected) << c.what;
        }
    }
    EXPECT_THROW(CoreAudioMicrophoneProvider::check_available(), std::runtime_error);
}

}  // namespace
}  // namespace tindrel::audio
