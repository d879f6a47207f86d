// The combined sink of the test sound server: what one stream plays reaches each of its sinks
// sample for sample, so a microphone over one of them records an exact copy of the output (the
// window's echo tests rely on it).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/pcm16.h"
#include "core/child_process.h"
#include "pulse_fixture.h"

namespace tindrel::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using PulseServerCombineSink = PulseServerTest;

// The samples of a 16-bit mono recording from its first sound to its last: the null sinks are
// digitally silent around what was played.
std::vector<std::int16_t> sounding_samples(const fs::path& file) {
    const tindrel::testing::WavPcm wav = tindrel::testing::read_wav(file);
    std::vector<std::int16_t> samples(wav.pcm.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = pcm16_at(&wav.pcm[2 * i]);
    const auto first = std::find_if(samples.begin(), samples.end(), [](std::int16_t v) { return v != 0; });
    const auto last = std::find_if(samples.rbegin(), samples.rend(), [](std::int16_t v) { return v != 0; });
    if (first == samples.end()) return {};
    return {first, last.base()};
}

TEST_F(PulseServerCombineSink, EachSinkRecordsThePlayedStreamSampleForSample) {
    server().load_null_sink("call");
    const std::string microphone_sink = server().add_microphone("microphone");
    server().load_combine_sink("speakers", {"call", microphone_sink});

    const fs::path output = scratch_ / "output.wav";
    const fs::path microphone = scratch_ / "microphone.wav";
    {
        std::vector<std::unique_ptr<core::ChildProcess>> recorders;
        for (const auto& [source, file] :
             {std::pair{"call.monitor", output}, std::pair{"microphone", microphone}}) {
            core::SpawnOptions spawn;
            spawn.argv = {"parec",
                          "--device",
                          source,
                          "--rate=16000",
                          "--channels=1",
                          "--format=s16le",
                          "--latency-msec=50",
                          "--file-format=wav",
                          file.string()};
            spawn.set_environment = server().client_environment();
            spawn.stop_grace = 2000ms;
            recorders.push_back(std::make_unique<core::ChildProcess>(spawn));
        }
        ASSERT_TRUE(wait_for_capture_streams(server(), recorders.size())) << "the recorders did not connect";
        server().play(speech({"Yes, I can hear you, let us start the meeting now."}), "speakers");
        // Silence after the sound, so that what a recorder still buffers when it is ended is silence.
        std::this_thread::sleep_for(500ms);
    }  // the recorders end here and close their files

    const std::vector<std::int16_t> heard = sounding_samples(output);
    const std::vector<std::int16_t> copy = sounding_samples(microphone);
    ASSERT_GT(heard.size(), 16000U) << "less than a second of the phrase was recorded";
    ASSERT_EQ(copy.size(), heard.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < heard.size(); ++i) differing += heard[i] != copy[i];
    EXPECT_EQ(differing, 0U);
}

}  // namespace
}  // namespace tindrel::audio
