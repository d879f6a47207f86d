/*
 * Checks, on text and lists held in memory, how PulseAudio's tab-separated source listing and its
 * long source-output listing are parsed, and how parsed sources become capture devices. No sound
 * server is needed, because the functions under test take plain strings and vectors. The device
 * tests skip the parser and build their sources by hand, so a parsing failure does not show up
 * there as a device failure. Tables of cases carry a label that is printed when a row fails.
 */
#include "audio/pulse/pulse_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tindrel::audio {
namespace {

// A line counts when, after trimming, it has at least five tab-separated fields and a whole number
// first. Trimming comes before splitting: "1\tx\td\tspec\t" loses its last tab, is left with four
// fields and is dropped.
TEST(ParsePulseAudioSources, KeepsOnlyWellFormedLinesInListingOrder) {
    const struct {
        std::string what;
        std::string line;
        std::vector<PulseAudioSource> expected;
    } cases[] = {
        {"five fields", "3\tmic\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tSUSPENDED",
         {{3, "mic", "module-alsa-card.c", "s16le 2ch 44100Hz", "SUSPENDED"}}},
        {"blanks around the line", "  \t7\tcall.monitor\tmodule-null-sink.c\tfloat32le 2ch 48000Hz\tIDLE \r",
         {{7, "call.monitor", "module-null-sink.c", "float32le 2ch 48000Hz", "IDLE"}}},
        {"further fields ignored", "1\tx\td\tspec\tRUNNING\textra\tmore", {{1, "x", "d", "spec", "RUNNING"}}},
        {"four fields", "1\tx\td\tspec", {}},
        {"trailing empty state is trimmed away", "1\tx\td\tspec\t", {}},
        {"blanks instead of tabs", "1 x d spec RUNNING", {}},
        {"first field not a number", "one\tx\td\tspec\tRUNNING", {}},
        {"first field a fraction", "1.5\tx\td\tspec\tRUNNING", {}},
        {"only white space", " \t \t ", {}},
        {"empty", "", {}},
        {"signed index", "-2\tx\td\tspec\tRUNNING", {{-2, "x", "d", "spec", "RUNNING"}}},
        {"odd name kept whole", "4\t-dev \"o'k\" микрофон\td\tspec\tIDLE",
         {{4, "-dev \"o'k\" микрофон", "d", "spec", "IDLE"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_pulseaudio_sources(c.line), c.expected) << c.what;
    }

    // Bad lines in the middle must not end the parse: five lines go in and three sources come out.
    // The name b.monitor appears twice and both entries stay, since merging equal names is left to
    // build_capture_devices.
    const auto listing = parse_pulseaudio_sources(
        "0\tb.monitor\tnull\tspec\tIDLE\n"
        "garbage line\n"
        "\n"
        "1\ta\talsa\tspec\tRUNNING\n"
        "2\tb.monitor\tother\tspec\tSUSPENDED");
    // Fatal on purpose, as the lines below index up to listing[2].
    ASSERT_EQ(listing.size(), 3U);
    EXPECT_EQ(listing[0].name, "b.monitor");
    EXPECT_EQ(listing[1].name, "a");
    EXPECT_EQ(listing[2].driver, "other");
}

// Numbers the sources from 0 in the order given and makes all other fields equal, so differences
// between the resulting devices come from the names alone.
std::vector<PulseAudioSource> sources_named(const std::vector<std::string>& names) {
    std::vector<PulseAudioSource> sources;
    std::int64_t index = 0;
    for (const auto& name : names) sources.push_back({index++, name, "driver", "s16le 1ch 16000Hz", "IDLE"});
    return sources;
}

TEST(BuildCaptureDevices, MarksMonitorsRemoteAndTheDefaults) {
    // The last two names are near misses: "monitor" lacks the dot and "usb.monitor.x" has the
    // suffix in the middle, so neither may count as remote.
    const std::vector<std::string> names = {"mic", "call.monitor", "speakers.monitor", "monitor", "usb.monitor.x"};
    const auto sides = build_capture_devices(sources_named(names));
    std::vector<std::string> remote;
    for (const auto& device : sides) {
        if (device.source == core::Source::remote) remote.push_back(device.name);
        EXPECT_EQ(device.backend, "pulseaudio");
        EXPECT_FALSE(device.index || device.backend_id || device.sample_rate || device.channels);
        EXPECT_FALSE(device.is_loopback);
    }
    EXPECT_EQ(remote, (std::vector<std::string>{"call.monitor", "speakers.monitor"}));

    // A default source is matched by its own name, a default sink by its name plus ".monitor".
    // Sink "speakers" therefore marks "speakers.monitor", while sink "mic" looks for "mic.monitor"
    // and must leave the source "mic" unmarked.
    const struct {
        std::string what;
        std::optional<std::string> default_source;
        std::optional<std::string> default_sink;
        std::vector<std::string> defaults;
    } cases[] = {
        {"no defaults", std::nullopt, std::nullopt, {}},
        {"default source and the default sink's monitor", "mic", "speakers", {"mic", "speakers.monitor"}},
        {"a monitor named as default source is not a default remote device", "call.monitor", std::nullopt, {}},
        {"a sink named like a source marks only its monitor, which is absent", std::nullopt, "mic", {}},
        {"a default that is not listed", "headset", "headset", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> defaults;
        for (const auto& device : build_capture_devices(sources_named(names), c.default_source, c.default_sink))
            if (device.is_default) defaults.push_back(device.name);
        EXPECT_EQ(defaults, c.defaults) << c.what;
    }
}

TEST(BuildCaptureDevices, ALaterSourceOfTheSameNameReplacesTheEarlierInItsPlace) {
    auto sources = sources_named({"a", "b.monitor", "c"});
    // Four sources with three distinct names: the second "a" must not add a device at the end, and
    // the first position must still be "a" and the default.
    sources.push_back({9, "a", "later-driver", "spec", "RUNNING"});
    const auto devices = build_capture_devices(sources, std::string("a"));
    ASSERT_EQ(devices.size(), 3U);
    EXPECT_EQ(devices[0].name, "a");
    EXPECT_TRUE(devices[0].is_default);
    EXPECT_EQ(devices[1].name, "b.monitor");
    EXPECT_EQ(devices[2].name, "c");
}

TEST(ParseSourceOutputs, ReadsTheSourceAndTheClientsProcessOfEveryStream) {
    const std::string listing =
        "Source Output #0\n"
        "\tDriver: module-remap-source.c\n"
        "\tClient: n/a\n"
        "\tSource: 0\n"
        "\tProperties:\n"
        "\t\tmedia.name = \"Remapped Stream\"\n"
        "\n"
        "Source Output #12\n"
        "\tDriver: protocol-native.c\n"
        "\tSource: 3\n"
        "\tSample Specification: s16le 1ch 16000Hz\n"
        "\tProperties:\n"
        "\t\tapplication.name = \"parec\"\n"
        "\t\tapplication.process.id = \"20703\"\n"
        "\t\tapplication.process.binary = \"pacat\"\n"
        "\n"
        "Source Output #x\n"
        "\tSource: 4\n"
        "Source Output #13\n"
        "\tDriver: protocol-native.c\n"
        "\t\tapplication.process.id = \"1\"\n";
    // Stream 0 names no process, so its process_id stays empty. The header "#x" has no number: it
    // yields no entry, and its "Source: 4" must not overwrite the 3 of stream 12. Stream 13 has a
    // process but no source, so it is left out.
    EXPECT_EQ(parse_pulseaudio_source_outputs(listing),
              (std::vector<PulseSourceOutput>{{.index = 0, .source_index = 0},
                                              {.index = 12, .source_index = 3, .process_id = 20703}}));
    EXPECT_TRUE(parse_pulseaudio_source_outputs("").empty());
}

}  // namespace
}  // namespace tindrel::audio
