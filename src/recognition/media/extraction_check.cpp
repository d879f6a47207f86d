/*
 * Compares how much audio was extracted with how much the file says it holds, and words a warning
 * when too much is missing. The probe asks ffprobe about the planned stream, and the JSON reader
 * takes the most specific duration it finds: the stream's own, then its tag, then the container's.
 * The warning function takes that optional value together with the extracted length. A failure
 * along the way becomes an absent duration, which yields no warning, so this check does not make
 * an import fail.
 */
#include "recognition/media/extraction_check.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>

#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "core/text.h"
#include "recognition/internal/ffmpeg_file_input.h"
#include "recognition/media/audio_streams.h"
#include "recognition/media/media_files.h"

namespace tindrel::recognition {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

// The whole text must be one finite number above 0: "125.40" with a line break after it gives
// 125.4, while "N/A", "0" and "inf" give nothing.
std::optional<double> positive_seconds(std::string_view text) {
    text = core::strip_blanks(text);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!std::isfinite(value) || value <= 0.0) return std::nullopt;
    return value;
}

// "H:MM:SS.fraction", as Matroska muxers tag each stream.
std::optional<double> tag_seconds(std::string_view text) {
    text = core::strip_blanks(text);
    const std::size_t first = text.find(':');
    // When there is no first colon, npos is carried over, so the single test below covers both
    // missing colons.
    const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    long long hours = 0;
    long long minutes = 0;
    const auto h = std::from_chars(text.data(), text.data() + first, hours);
    const auto m = std::from_chars(text.data() + first + 1, text.data() + second, minutes);
    // Each field must be read to its end, so an empty or partly numeric one fails. Hours have no
    // upper limit, but minutes must stay below 60.
    if (h.ec != std::errc() || h.ptr != text.data() + first || m.ec != std::errc() ||
        m.ptr != text.data() + second || hours < 0 || minutes < 0 || minutes >= 60)
        return std::nullopt;
    double seconds = 0.0;
    const std::string_view rest = text.substr(second + 1);
    const auto s = std::from_chars(rest.data(), rest.data() + rest.size(), seconds);
    // The negated comparison also rejects NaN, which would pass a plain `seconds < 0.0` test.
    if (s.ec != std::errc() || s.ptr != rest.data() + rest.size() || !(seconds >= 0.0) || seconds >= 60.0)
        return std::nullopt;
    // "01:02:03.500000000" gives 3600 + 120 + 3.5 = 3723.5 seconds.
    const double total = static_cast<double>(hours) * 3600.0 + static_cast<double>(minutes) * 60.0 + seconds;
    return total > 0.0 ? std::optional<double>(total) : std::nullopt;
}

// `read` chooses the format expected of a string member. A missing member, another JSON type or a
// text that `read` refuses all come back as absent.
std::optional<double> text_member(const Json& object, const char* name,
                                  std::optional<double> (*read)(std::string_view)) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(name);
    if (found == object.end()) return std::nullopt;
    if (found->is_string()) return read(found->get_ref<const std::string&>());
    // A bare JSON number can only mean seconds, so it is accepted with the plain reader and not
    // with the clock-style one. It meets the same finite and positive rule as text.
    if (found->is_number() && read == positive_seconds) {
        const double value = found->get<double>();
        if (std::isfinite(value) && value > 0.0) return value;
    }
    return std::nullopt;
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

}  // namespace

// The container's duration comes last because it covers all streams and may exceed that of this
// one. An unusable value at one step leads on to the next.
std::optional<double> stated_duration_from_ffprobe_json(const std::string& output) {
    const Json parsed = Json::parse(output, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    if (const auto streams = parsed.find("streams");
        streams != parsed.end() && streams->is_array() && !streams->empty()) {
        // The probe selects a single stream, so the first entry is the planned one.
        const Json& stream = streams->front();
        if (auto seconds = text_member(stream, "duration", positive_seconds)) return seconds;
        if (stream.is_object()) {
            if (const auto tags = stream.find("tags"); tags != stream.end() && tags->is_object()) {
                for (const auto& [name, value] : tags->items()) {
                    // The name is compared without regard to ASCII case, so "DURATION" and
                    // "duration" both match. A matching tag that cannot be read does not end the
                    // search.
                    if (core::ascii_lower(name) == "duration" && value.is_string()) {
                        if (auto seconds = tag_seconds(value.get_ref<const std::string&>())) return seconds;
                    }
                }
            }
        }
    }
    if (const auto format = parsed.find("format"); format != parsed.end())
        return text_member(*format, "duration", positive_seconds);
    return std::nullopt;
}

std::optional<double> probe_planned_stream_duration_seconds(const fs::path& media_path,
                                                            const core::AudioExtractionPlan& plan) {
    // The specifier is "2" for stream index 2 or "a:1" for audio ordinal 1. It lacks the "0:" that
    // ffmpeg's "-map" takes, since ffprobe reads a single input.
    const std::string stream =
        plan.stream_index ? std::to_string(*plan.stream_index) : "a:" + std::to_string(plan.audio_ordinal);
    core::SpawnOptions spawn;
    spawn.executable = media_tool_program("ffprobe");
    spawn.argv = {"ffprobe",
                  "-v",
                  "error",
                  "-select_streams",
                  stream,
                  "-show_entries",
                  "stream=duration:stream_tags=DURATION:format=duration",
                  "-of",
                  "json",
                  internal::ffmpeg_file_input(media_path)};
    core::RunOptions run;
    run.timeout = MEDIA_PROBE_TIMEOUT;
    // Covers both the start of the program and the reading of its output.
    try {
        const core::RunResult result = core::run_process(std::move(spawn), run);
        if (result.timed_out || !result.status.success()) return std::nullopt;
        return stated_duration_from_ffprobe_json(result.stdout_text);
    } catch (const std::exception&) {
        return std::nullopt;  // no length to compare with: nothing to report
    }
}

std::optional<std::string> truncated_extraction_warning(const std::string& relative_path,
                                                        double extracted_seconds,
                                                        std::optional<double> stated_seconds) {
    if (!stated_seconds) return std::nullopt;
    const double missing = *stated_seconds - extracted_seconds;
    // The gap must exceed both tolerances. With 100 s stated and 60 s extracted, 40 s are missing,
    // and they count only if 40 is above the fixed tolerance and also above the share times 100.
    // The fixed one keeps small gaps in short files quiet, the share those in long ones. Written
    // as negations, the tests also give no warning when the difference is NaN.
    if (!(missing > TRUNCATION_TOLERANCE_SECONDS) ||
        !(missing > TRUNCATION_TOLERANCE_SHARE * *stated_seconds))
        return std::nullopt;
    // Both lengths are shown with two decimals, so 60 seconds reads "60.00".
    return relative_path + ": извлечено только " + seconds_text(extracted_seconds) + " с звука из " +
           seconds_text(*stated_seconds) + " с, указанных в файле; файл, вероятно, обрезан или повреждён";
}

}  // namespace tindrel::recognition
