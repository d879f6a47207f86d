/*
 * Turns the text that pactl prints into records, and makes capture devices from the short source
 * listing. Both parsers walk their text through a shrinking view, so a last line without a newline
 * is read like the others, and what does not parse is dropped rather than reported. The device
 * builder takes the parsed sources together with the names of the default source and sink, which
 * come from separate queries and may be absent.
 */
#include "audio/pulse/pulse_listing.h"

#include <algorithm>

#include "core/numbers.h"
#include "core/text.h"

namespace tindrel::audio {

namespace {

// Empty fields are kept: "a\t\tb" gives three fields, and a line without a tab gives one. The
// views point into the caller's text and must not outlive it.
std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> fields;
    while (true) {
        const auto tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        line.remove_prefix(tab + 1);
    }
}

bool ends_with_monitor(std::string_view name) { return name.ends_with(PULSE_MONITOR_SUFFIX); }

}  // namespace

std::vector<PulseAudioSource> parse_pulseaudio_sources(std::string_view output) {
    std::vector<PulseAudioSource> sources;
    while (!output.empty()) {
        const auto newline = output.find('\n');
        const std::string_view raw = output.substr(0, newline);
        // With no newline left, npos + 1 would wrap to 0 and the loop would never end, so the
        // whole rest is removed instead.
        output.remove_prefix(newline == std::string_view::npos ? output.size() : newline + 1);

        const std::string_view line = core::strip_blanks(raw);
        if (line.empty()) continue;
        const auto fields = split_tabs(line);
        if (fields.size() < 5) continue;
        const auto index = core::parse_whole_number(fields[0]);
        if (!index) continue;
        sources.push_back(PulseAudioSource{.index = *index,
                                           .name = std::string(fields[1]),
                                           .driver = std::string(fields[2]),
                                           .sample_spec = std::string(fields[3]),
                                           .state = std::string(fields[4])});
    }
    return sources;
}

std::vector<PulseSourceOutput> parse_pulseaudio_source_outputs(std::string_view output) {
    std::vector<PulseSourceOutput> streams;
    std::optional<PulseSourceOutput> current;
    std::optional<std::int64_t> source;
    // Closes the block being read. It is kept only when its index and its source both parsed, and
    // both are cleared so that nothing carries over into the next block.
    const auto finish = [&] {
        if (current && source) {
            current->source_index = *source;
            streams.push_back(*current);
        }
        current.reset();
        source.reset();
    };
    constexpr std::string_view HEADER = "Source Output #";
    constexpr std::string_view SOURCE = "Source:";
    constexpr std::string_view PROCESS = "application.process.id = \"";
    while (!output.empty()) {
        const auto newline = output.find('\n');
        const std::string_view line = core::strip_blanks(output.substr(0, newline));
        output.remove_prefix(newline == std::string_view::npos ? output.size() : newline + 1);
        if (line.starts_with(HEADER)) {
            finish();
            // A header with an unreadable index leaves `current` empty, so the lines up to the
            // next header are skipped.
            if (const auto index = core::parse_whole_number(line.substr(HEADER.size())))
                current = PulseSourceOutput{.index = *index};
        } else if (!current) {
            continue;
        } else if (line.starts_with(SOURCE)) {
            source = core::parse_whole_number(line.substr(SOURCE.size()));
        } else if (line.starts_with(PROCESS) && line.ends_with('"')) {
            // The prefix includes the opening quote and the 1 takes off the closing one:
            // application.process.id = "4242" leaves 4242.
            current->process_id =
                core::parse_whole_number(line.substr(PROCESS.size(), line.size() - PROCESS.size() - 1));
        }
    }
    // No header follows the last block, so it has to be closed here.
    finish();
    return streams;
}

std::vector<CaptureDevice> build_capture_devices(const std::vector<PulseAudioSource>& sources,
                                                 const std::optional<std::string>& default_source_name,
                                                 const std::optional<std::string>& default_sink_name) {
    std::optional<std::string> default_monitor_name;
    if (default_sink_name) default_monitor_name = *default_sink_name + std::string(PULSE_MONITOR_SUFFIX);

    std::vector<CaptureDevice> devices;
    for (const auto& source : sources) {
        CaptureDevice device{.name = source.name, .backend = "pulseaudio"};
        if (ends_with_monitor(source.name)) {
            device.source = core::Source::remote;
            // An absent name compares unequal to every string, so without a known default no
            // device is marked.
            device.is_default = default_monitor_name == source.name;
        } else {
            device.source = core::Source::self;
            device.is_default = default_source_name == source.name;
        }
        auto same = std::find_if(devices.begin(), devices.end(),
                                 [&](const CaptureDevice& known) { return known.name == source.name; });
        if (same != devices.end())
            *same = std::move(device);
        else
            devices.push_back(std::move(device));
    }
    return devices;
}

}  // namespace tindrel::audio
