#pragma once

// Whether the audio extracted from a media file is all of it. FFmpeg ends with success at the end
// of a cut-off file (a truncated container, a WAV whose header promises more than it holds), so a
// file that imports only in part is caught by comparing the extracted length with the length the
// file itself states.

#include <filesystem>
#include <optional>
#include <string>

#include "core/records.h"

namespace tindrel::recognition {

// Extracted audio shorter than the stated length by more than both of these is reported.
inline constexpr double TRUNCATION_TOLERANCE_SECONDS = 1.0;
inline constexpr double TRUNCATION_TOLERANCE_SHARE = 0.02;

// The stated length in seconds of the plan's audio stream (its duration, else its DURATION tag),
// else the container's; absent when neither is known or ffprobe fails.
std::optional<double> probe_planned_stream_duration_seconds(const std::filesystem::path& media_path,
                                                            const core::AudioExtractionPlan& plan);

// The stated length from ffprobe's JSON output of "stream=duration:stream_tags=DURATION:
// format=duration" (seconds, or a tag of the form H:MM:SS.fraction); absent when none reads.
std::optional<double> stated_duration_from_ffprobe_json(const std::string& output);

// The warning for a file whose extracted audio is short by more than 1 s and 2 % of the stated
// length, naming both lengths; absent otherwise.
std::optional<std::string> truncated_extraction_warning(const std::string& relative_path,
                                                        double extracted_seconds,
                                                        std::optional<double> stated_seconds);

}  // namespace tindrel::recognition
