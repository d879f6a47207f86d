#include "selftest/internal/audio_probes.h"

#include <gtest/gtest.h>

#include <set>

#include "selftest/internal/probes.h"

namespace {

using tindrel::selftest::SelfTestError;
using tindrel::selftest::internal::audio_backend_probe;

struct BackendCase {
    std::string platform;
    std::set<std::string> tools_present;
    std::string outcome;  // the detail, or the error text
    bool fails;
};

TEST(AudioBackendProbe, NamesTheBackendOrWhatIsMissing) {
    const std::vector<BackendCase> cases = {
        {"linux", {"pactl", "parec"}, "LinuxPulseAudioBackend", false},
        {"linux", {}, "missing PulseAudio tools: pactl, parec", true},
        {"linux", {"pactl"}, "missing PulseAudio tools: parec", true},
        {"linux2", {"parec"}, "missing PulseAudio tools: pactl", true},
        {"plan9", {"pactl", "parec"}, "unsupported platform: plan9", true},
    };
    for (const BackendCase& c : cases) {
        const auto finder = [&c](const std::string& tool) -> std::optional<std::filesystem::path> {
            if (c.tools_present.contains(tool)) return std::filesystem::path("/usr/bin") / tool;
            return std::nullopt;
        };
        if (c.fails) {
            try {
                audio_backend_probe(c.platform, finder);
                ADD_FAILURE() << c.platform << " passed";
            } catch (const SelfTestError& error) {
                EXPECT_EQ(error.what(), c.outcome) << c.platform;
            }
        } else {
            EXPECT_EQ(audio_backend_probe(c.platform, finder), c.outcome);
        }
    }
}

}  // namespace
