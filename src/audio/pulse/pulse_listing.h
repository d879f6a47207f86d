#pragma once

// The sound server's short source listing and the capture devices made from it: every source is
// one device keyed by its name; a name ending in ".monitor" records a sink's output ("remote"),
// every other source is a microphone ("self").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture.h"

namespace tindrel::audio {

// One line of `pactl list short sources`.
struct PulseAudioSource {
    std::int64_t index = 0;
    std::string name;
    std::string driver;
    std::string sample_spec;
    std::string state;
    bool operator==(const PulseAudioSource&) const = default;
};

inline constexpr std::string_view PULSE_MONITOR_SUFFIX = ".monitor";

// The sources of a short listing in listing order. Blank lines, lines with fewer than five
// tab-separated fields and lines whose first field is not a whole number are skipped; fields
// after the fifth are ignored.
std::vector<PulseAudioSource> parse_pulseaudio_sources(std::string_view output);

// One recording stream of `pactl list source-outputs` (read in the C locale): the index of the
// source it records and, for a client's stream, the process id of the client.
struct PulseSourceOutput {
    std::int64_t index = 0;
    std::int64_t source_index = 0;
    std::optional<std::int64_t> process_id{};
    bool operator==(const PulseSourceOutput&) const = default;
};

// The streams of a long source-output listing; a block without a whole-number index or source is
// skipped.
std::vector<PulseSourceOutput> parse_pulseaudio_source_outputs(std::string_view output);

// One device per source name in listing order; a later source with the same name replaces the
// earlier one in its place. The default source is the default "self" device, the default sink's
// monitor the default "remote" device.
std::vector<CaptureDevice> build_capture_devices(const std::vector<PulseAudioSource>& sources,
                                                 const std::optional<std::string>& default_source_name = std::nullopt,
                                                 const std::optional<std::string>& default_sink_name = std::nullopt);

}  // namespace tindrel::audio
