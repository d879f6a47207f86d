/*
 * Asks ffprobe about a media file and turns the answers into stream records, extraction plans and
 * a duration. Running the program is kept apart from reading its output, so the parsers work on
 * plain text and can be used without a media file. The stream listing flows through
 * stream_from_element into records, and plan_audio_extractions then chooses among them and labels
 * the result. The position of a stream in the listing serves as its ffmpeg audio number, so the
 * listing must hold audio streams only and keep its order.
 */
#include "recognition/media/audio_streams.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "core/lenient.h"
#include "core/text.h"
#include "recognition/internal/ffmpeg_file_input.h"
#include "recognition/internal/media_metadata_text.h"
#include "recognition/media/media_files.h"

namespace tindrel::recognition {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The options come first and the file last. The result is handed back unjudged: callers must look
// at both `timed_out` and the status before they trust the output.
core::RunResult run_ffprobe(std::vector<std::string> arguments, const fs::path& media_path) {
    core::SpawnOptions spawn;
    spawn.executable = media_tool_program("ffprobe");
    spawn.argv = {"ffprobe"};
    spawn.argv.insert(spawn.argv.end(), std::make_move_iterator(arguments.begin()),
                      std::make_move_iterator(arguments.end()));
    spawn.argv.push_back(internal::ffmpeg_file_input(media_path));
    core::RunOptions run;
    run.timeout = MEDIA_PROBE_TIMEOUT;
    return core::run_process(std::move(spawn), run);
}

// Gives a reference either into `stream` or to one shared empty object, so callers can look up
// members without testing for absence. The reference must not outlive `stream`.
const Json& member_object(const Json& stream, const char* name) {
    static const Json empty = Json::object();
    const auto found = stream.find(name);
    return found != stream.end() && found->is_object() ? *found : empty;
}

// Anything but a boolean is compared as text with "1" after blanks are stripped; a value without a
// text form counts as not default.
bool flagged_default(const Json& disposition) {
    const auto found = disposition.find("default");
    if (found == disposition.end()) return false;
    if (found->is_boolean()) return found->get<bool>();
    return core::strip_blanks(core::text_or_none(*found).value_or(std::string())) == "1";
}

std::optional<std::string> cleaned_member(const Json& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() ? std::nullopt : internal::clean_metadata_text(*found);
}

// Absent means the element is skipped. Only the index and the channel count can cause that;
// missing tags, codec or layout merely leave their fields empty.
std::optional<AudioStreamInfo> stream_from_element(const Json& element, std::int64_t ordinal) {
    if (!element.is_object()) return std::nullopt;
    const auto index_value = element.find("index");
    if (index_value == element.end()) return std::nullopt;
    const std::optional<long long> index = core::int_or_none(*index_value);
    if (!index) return std::nullopt;
    // Missing, null or empty channels count as none.
    std::optional<long long> channels = 0;
    // A count that is present but unreadable becomes absent here, while a missing one stays 0; the
    // test below rejects both.
    if (const auto found = element.find("channels"); found != element.end() && !core::is_blank_value(*found)) {
        channels = core::int_or_none(*found);
    }
    // Index 0 is valid, as it is the container's first stream, but a stream with 0 channels has
    // nothing to extract.
    if (!channels || *index < 0 || *channels <= 0) return std::nullopt;
    const Json& tags = member_object(element, "tags");
    return AudioStreamInfo{.stream_index = *index,
                           .audio_ordinal = ordinal,
                           .codec_name = cleaned_member(element, "codec_name"),
                           .channels = *channels,
                           .channel_layout = cleaned_member(element, "channel_layout"),
                           .language = cleaned_member(tags, "language"),
                           .title = cleaned_member(tags, "title"),
                           .is_default = flagged_default(member_object(element, "disposition"))};
}

}  // namespace

// The ordinal counts from 0 and the label from 1. A default stream at ordinal 0 titled
// "Commentary", with language "eng", layout "stereo" and codec "aac", reads "Audio 1 · Commentary
// · eng · stereo · aac · default".
std::string AudioStreamInfo::display_label() const {
    std::vector<std::string> parts{"Audio " + std::to_string(audio_ordinal + 1)};
    if (title) parts.push_back(*title);
    if (language) parts.push_back(*language);
    if (channel_layout) parts.push_back(*channel_layout);
    else if (channels == 1) parts.emplace_back("mono");
    else parts.push_back(std::to_string(channels) + " ch");
    if (codec_name) parts.push_back(*codec_name);
    if (is_default) parts.emplace_back("default");
    std::string label;
    for (const std::string& part : parts) {
        if (!label.empty()) label += MEDIA_LABEL_SEPARATOR;
        label += part;
    }
    return label;
}

std::vector<AudioStreamInfo> audio_streams_from_ffprobe_json(const std::string& output) {
    // Parsing runs with exceptions off, so malformed text yields a discarded value, which is not
    // an object and ends in the empty result below.
    const Json payload = core::strip_blanks(output).empty() ? Json::object() : Json::parse(output, nullptr, false);
    if (!payload.is_object()) return {};
    const auto listed = payload.find("streams");
    if (listed == payload.end() || !listed->is_array()) return {};
    std::vector<AudioStreamInfo> streams;
    std::int64_t ordinal = 0;
    for (const Json& element : *listed) {
        if (auto stream = stream_from_element(element, ordinal)) streams.push_back(std::move(*stream));
        // Advances for skipped elements too. If the second of three is unusable, the others keep
        // ordinals 0 and 2, so "0:a:2" still selects the third audio stream.
        ++ordinal;
    }
    return streams;
}

std::vector<AudioStreamInfo> probe_media_audio_streams(const fs::path& media_path) {
    core::RunResult result;
    try {
        // "-select_streams a" limits the listing to audio; with video streams in it, the positions
        // would no longer match ffmpeg's audio numbering.
        result = run_ffprobe({"-v", "error", "-select_streams", "a", "-show_entries",
                              "stream=index,codec_name,channels,channel_layout:stream_disposition=default:"
                              "stream_tags=language,title",
                              "-of", "json"},
                             media_path);
    } catch (const std::exception&) {
        // A program that cannot be started is treated like a file without audio streams, unlike in
        // probe_media_duration_seconds, where the exception passes on to the caller.
        return {};
    }
    if (result.timed_out || !result.status.success()) return {};
    return audio_streams_from_ffprobe_json(result.stdout_text);
}

std::optional<AudioStreamInfo> preferred_audio_stream(const std::vector<AudioStreamInfo>& streams) {
    for (const AudioStreamInfo& stream : streams) {
        if (stream.is_default) return stream;
    }
    if (streams.empty()) return std::nullopt;
    return streams.front();
}

std::vector<AudioExtractionPlan> plan_audio_extractions(const std::vector<AudioStreamInfo>& streams,
                                                        bool include_all_streams, bool force_channel_split) {
    // With nothing known about the file, the default plan lets ffmpeg try the audio stream at
    // ordinal 0.
    if (streams.empty()) return {AudioExtractionPlan{}};
    std::vector<AudioStreamInfo> chosen;
    if (include_all_streams) chosen = streams;
    else if (auto preferred = preferred_audio_stream(streams)) chosen.push_back(std::move(*preferred));
    std::vector<AudioExtractionPlan> plans;
    for (const AudioStreamInfo& stream : chosen) {
        const std::string label = stream.display_label();
        // Only exactly two channels are split. A six-channel stream falls through to a single
        // mixed-down plan even when the split is forced.
        if (force_channel_split && stream.channels == 2) {
            for (std::int64_t channel : {0, 1}) {
                plans.push_back(AudioExtractionPlan{.stream_index = stream.stream_index,
                                                    .audio_ordinal = stream.audio_ordinal,
                                                    .channel_index = channel,
                                                    .label = label + MEDIA_LABEL_SEPARATOR + (channel == 0 ? "L" : "R"),
                                                    .reason = "independent_stereo"});
            }
            continue;
        }
        // The reason follows the flag and not the number of streams: a lone stream with
        // `include_all_streams` is still "selected_stream".
        plans.push_back(AudioExtractionPlan{.stream_index = stream.stream_index,
                                            .audio_ordinal = stream.audio_ordinal,
                                            .channel_index = std::nullopt,
                                            .label = label,
                                            .reason = include_all_streams ? "selected_stream" : "primary_downmix"});
    }
    if (plans.empty()) plans.emplace_back();
    return plans;
}

std::optional<double> duration_from_ffprobe_output(const std::string& output) {
    std::string_view text = core::strip_blanks(output);
    // std::from_chars accepts no leading plus sign, so one is dropped: "+12.5" reads as 12.5.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text, so "12.5s" and "N/A" are both absent.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // std::from_chars also reads "inf" and "nan", which are no usable durations.
    if (!std::isfinite(value) || value <= 0.0) return std::nullopt;
    return value;
}

std::optional<double> probe_media_duration_seconds(const fs::path& media_path) {
    const core::RunResult result =
        run_ffprobe({"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1"},
                    media_path);
    if (result.timed_out || !result.status.success()) return std::nullopt;
    return duration_from_ffprobe_output(result.stdout_text);
}

}  // namespace tindrel::recognition
