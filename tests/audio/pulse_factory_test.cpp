#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "audio/capture.h"

namespace tindrel::audio {
namespace {

TEST(CreateAudioBackend, LinuxGetsThePulseAudioBackendAndEveryOtherPlatformNone) {
    const struct {
        std::string platform;
        std::string class_name;
    } cases[] = {
        {"linux", "LinuxPulseAudioBackend"},
        {"linux2", "LinuxPulseAudioBackend"},
        {"win32", "UnsupportedAudioBackend"},  // not part of this build
        {"darwin", "UnsupportedAudioBackend"},  // not part of this build
        {"freebsd14", "UnsupportedAudioBackend"},
        {"Linux", "UnsupportedAudioBackend"},
        {"", "UnsupportedAudioBackend"},
    };
    for (const auto& c : cases) {
        const auto backend = create_audio_backend(c.platform);
        ASSERT_TRUE(backend) << c.platform;
        EXPECT_EQ(backend->class_name(), c.class_name) << c.platform;
        if (c.class_name != "UnsupportedAudioBackend") continue;
        EXPECT_TRUE(backend->list_capture_devices().empty());
        std::string reported;
        try {
            backend->start([](const core::AudioBatch&) {}, [&](const std::string& text) { reported = text; });
            ADD_FAILURE() << "an unsupported platform started: " << c.platform;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "Audio capture is not supported on this platform: " + c.platform);
        }
        EXPECT_EQ(reported, "Audio capture is not supported on this platform: " + c.platform);
    }
    EXPECT_EQ(create_audio_backend()->class_name(), "LinuxPulseAudioBackend") << "this build runs on Linux";
}

}  // namespace
}  // namespace tindrel::audio
