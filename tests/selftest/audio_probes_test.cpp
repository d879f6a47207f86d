/*
 * Runs the audio backend check for several platforms on one machine by passing in everything it
 * would ask the system for: the platform name, a tool finder, a capture probe and a backend
 * factory. The check answers with a detail text or throws a runtime_error, and the tests compare
 * either text exactly. The first test replaces all of these inputs and walks through a table of
 * cases. The second takes the capture probes from the build itself and leaves the finder and the
 * factory at their defaults.
 */
#include "selftest/internal/audio_probes.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "audio/macos/screencapturekit_bridge.h"
#include "audio/wasapi/portaudio_layer.h"
#include "selftest/internal/probes.h"

namespace {

using tindrel::selftest::internal::audio_backend_probe;
using tindrel::selftest::internal::AudioCheckInputs;
using tindrel::selftest::internal::CaptureProbe;
using tindrel::selftest::internal::platform_capture_probe;

// A backend of the class a platform's capture layer will bring; it captures nothing.
class NamedBackend final : public tindrel::audio::AudioBackend {
public:
    explicit NamedBackend(std::string name) : name_(std::move(name)) {}
    // This name is what a passing check puts in its detail, so it is the one answer of this class
    // the tests depend on.
    std::string class_name() const override { return name_; }
    std::vector<tindrel::audio::CaptureDevice> list_capture_devices() override { return {}; }
    // Drops the callbacks without calling them, so no audio, status or activity is ever delivered.
    void start(tindrel::audio::BatchCallback, tindrel::audio::StatusCallback, tindrel::audio::ActivityCallback,
               std::optional<tindrel::audio::CaptureDeviceSelection>) override {}
    void stop() override {}

private:
    std::string name_;
};

// The real factory, except for the Windows and macOS backends, which this build does not have.
std::unique_ptr<tindrel::audio::AudioBackend> backend_for(const std::optional<std::string>& platform) {
    // The prefix covers win32 and win64 alike, while darwin must match exactly. An absent platform
    // fails both conditions and goes to the real factory, as linux, linux2 and plan9 do.
    if (platform && platform->starts_with("win")) return std::make_unique<NamedBackend>("WindowsWasapiBackend");
    if (platform == "darwin") return std::make_unique<NamedBackend>("MacOSAudioBackend");
    return tindrel::audio::create_audio_backend(platform);
}

struct BackendCase {
    std::string platform;
    std::set<std::string> tools_present;
    // May be empty, which stands for a build without a probe for that platform.
    CaptureProbe capture_probe;
    std::string outcome;  // the detail, or the error text
    bool fails;
};

TEST(AudioBackendProbe, NamesTheBackendOrWhatIsMissing) {
    // The three probes cover the ways one can end: with a text that is added after the backend's
    // name, with an empty text that adds nothing, not even a comma, and with an exception whose
    // text becomes the failure.
    const CaptureProbe available = [] { return std::string("WASAPI host API found"); };
    const CaptureProbe silent = [] { return std::string(); };
    const CaptureProbe not_installed = []() -> std::string {
        throw std::runtime_error("the WASAPI capture package is not installed");
    };
    // Each platform family looks at its own inputs. Linux names only the tools that are absent, so
    // pactl alone gives "parec" as missing. Windows with both tools but no probe still fails, and
    // plan9 fails although it has both the tools and a working probe.
    const std::vector<BackendCase> cases = {
        {"linux", {"pactl", "parec"}, {}, "LinuxPulseAudioBackend", false},
        {"linux", {}, {}, "missing PulseAudio tools: pactl, parec", true},
        {"linux", {"pactl"}, {}, "missing PulseAudio tools: parec", true},
        {"linux2", {"parec"}, {}, "missing PulseAudio tools: pactl", true},
        {"plan9", {"pactl", "parec"}, available, "unsupported platform: plan9", true},
        {"win32", {}, available, "WindowsWasapiBackend, WASAPI host API found", false},
        {"win32", {}, not_installed, "the WASAPI capture package is not installed", true},
        {"win32", {"pactl", "parec"}, {}, "this build has no capture probe for win32", true},
        {"darwin", {}, silent, "MacOSAudioBackend", false},
        {"darwin", {}, {}, "this build has no capture probe for darwin", true},
    };
    for (const BackendCase& c : cases) {
        SCOPED_TRACE(c.platform + " -> " + c.outcome);
        // Stands in for a search of the real PATH, so the result does not depend on what this
        // machine has installed. It refers to the current case and is used only within this round
        // of the loop.
        const auto finder = [&c](const std::string& tool) -> std::optional<std::filesystem::path> {
            if (c.tools_present.contains(tool)) return std::filesystem::path("/usr/bin") / tool;
            return std::nullopt;
        };
        const AudioCheckInputs inputs{
            .platform = c.platform, .find_tool = finder, .capture_probe = c.capture_probe, .create_backend = backend_for};
        if (c.fails) {
            try {
                audio_backend_probe(inputs);
                // Reached only when the check returns normally; without it, a check that wrongly
                // passed would go unnoticed.
                ADD_FAILURE() << c.platform << " passed";
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(error.what(), c.outcome);
            }
        } else {
            EXPECT_EQ(audio_backend_probe(inputs), c.outcome);
        }
    }
}

// The probes of this build, over the real factory: a Linux build has neither capture layer, so
// the Windows and macOS checks fail with the layer's own "not installed" text, never a pass.
TEST(AudioBackendProbe, WindowsAndMacOSRunTheirCaptureLayersProbe) {
    const struct {
        std::string platform;
        std::string outcome;
    } cases[] = {
        {"win32", tindrel::audio::WASAPI_NOT_INSTALLED_MESSAGE},
        {"win64", tindrel::audio::WASAPI_NOT_INSTALLED_MESSAGE},
        {"darwin", tindrel::audio::SCREENCAPTUREKIT_NOT_INSTALLED_MESSAGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform);
        const CaptureProbe probe = platform_capture_probe(c.platform);
        // An empty probe would also make the check fail, but with the "no capture probe" text.
        // Stopping here keeps the two reasons apart.
        ASSERT_TRUE(probe);
        const AudioCheckInputs inputs{.platform = c.platform, .capture_probe = probe};
        try {
            audio_backend_probe(inputs);
            ADD_FAILURE() << c.platform << " passed";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.outcome);
        }
    }
    // Linux checks its PulseAudio programs instead, and other systems have no probe.
    EXPECT_FALSE(platform_capture_probe("linux"));
    EXPECT_FALSE(platform_capture_probe("plan9"));
}

}  // namespace
