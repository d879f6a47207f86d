/*
 * Runs the PulseAudio command wrapper against a server that the fixture provides and checks how
 * its source listing turns into capture devices. Each test first shapes the server through
 * server(), then builds a PulseCommandLine from its client environment, so the queries go to that
 * server. The second test kills the server midway to see how each query fails.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "audio/pulse/pulse_commands.h"
#include "audio/pulse/pulse_listing.h"
#include "pulse_fixture.h"

namespace tindrel::audio {
namespace {

using PulseServerListing = PulseServerTest;

TEST_F(PulseServerListing, ListsSinkMonitorsAsRemoteAndMarksTheDefaults) {
    server().load_null_sink("call");
    server().load_null_sink("speakers");
    server().set_default_sink("speakers");
    server().add_microphone("microphone");

    PulseCommandLine commands(server().client_environment());
    EXPECT_EQ(commands.default_source(), "microphone");
    EXPECT_EQ(commands.default_sink(), "speakers");
    // A monitor is the default when its sink is the default sink, so "speakers" marks
    // "speakers.monitor"; a microphone is matched with the default source by its own name.
    const auto devices = build_capture_devices(parse_pulseaudio_sources(commands.list_sources()),
                                               commands.default_source(), commands.default_sink());
    std::vector<std::string> remote_defaults, self_defaults, remote, self;
    for (const auto& device : devices) {
        auto& all = device.source == core::Source::remote ? remote : self;
        all.push_back(device.name);
        if (device.is_default) (device.source == core::Source::remote ? remote_defaults : self_defaults).push_back(device.name);
    }
    std::sort(remote.begin(), remote.end());
    // Sorted above, so the listing order does not matter here.
    EXPECT_EQ(remote, (std::vector<std::string>{"call.monitor", "microphone_input.monitor", "speakers.monitor"}));
    EXPECT_EQ(self, (std::vector<std::string>{"microphone"}));
    EXPECT_EQ(remote_defaults, (std::vector<std::string>{"speakers.monitor"}));
    EXPECT_EQ(self_defaults, (std::vector<std::string>{"microphone"}));
}

TEST_F(PulseServerListing, ADeadServerFailsTheListingAndGivesNoDefaults) {
    server().load_null_sink("call");
    PulseCommandLine commands(server().client_environment());
    // Shows that the listing works first, so the later failure can only come from the kill.
    ASSERT_NO_THROW(commands.list_sources());
    server().kill();
    try {
        commands.list_sources();
        FAIL() << "listing a dead server did not fail";
    } catch (const PulseCommandError& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("pactl list short sources failed with exit code 1: "))
            << error.what();
    }
    // Unlike the listing, the default queries answer a dead server with no value, not an
    // exception.
    EXPECT_EQ(commands.default_source(), std::nullopt);
    EXPECT_EQ(commands.default_sink(), std::nullopt);
}

}  // namespace
}  // namespace tindrel::audio
