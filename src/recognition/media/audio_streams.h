#pragma once

// The audio streams of a media container as ffprobe lists them, the stream to take by default,
// the extraction plans the window offers (which stream, which channel), and the container's
// duration. Probing never raises for bad media: a file ffprobe cannot read has no streams and no
// duration.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"

namespace tindrel::recognition {

using core::AudioExtractionPlan;

// Joins the parts of stream and plan labels.
inline constexpr const char* MEDIA_LABEL_SEPARATOR = " · ";
// Longest wait for one ffprobe run; a probe that takes longer counts as failed.
inline constexpr std::chrono::milliseconds MEDIA_PROBE_TIMEOUT{60000};

// One audio stream of a container.
struct AudioStreamInfo {
    // Index among all streams of the container.
    std::int64_t stream_index = 0;
    // Position among the container's audio streams, as ffmpeg numbers them ("0:a:N").
    std::int64_t audio_ordinal = 0;
    std::optional<std::string> codec_name{};
    std::int64_t channels = 1;
    std::optional<std::string> channel_layout{};
    std::optional<std::string> language{};
    std::optional<std::string> title{};
    bool is_default = false;

    // "Audio N", then the title and the language when present, the layout ("mono" for one
    // channel, else "<n> ch" without a layout), the codec when present and "default" for the
    // default stream, joined by " · ".
    std::string display_label() const;
    bool operator==(const AudioStreamInfo&) const = default;
};

// The streams ffprobe lists for the file, possibly none.
std::vector<AudioStreamInfo> probe_media_audio_streams(const std::filesystem::path& media_path);

// The streams of one ffprobe JSON listing ("-show_entries stream=..."); none for anything that is
// not such a listing. Elements without a usable index or without channels are skipped but keep
// their place in the audio numbering.
std::vector<AudioStreamInfo> audio_streams_from_ffprobe_json(const std::string& output);

// The first stream flagged default, else the first; absent for no streams.
std::optional<AudioStreamInfo> preferred_audio_stream(const std::vector<AudioStreamInfo>& streams);

// The sources to extract: the preferred stream mixed down ("primary_downmix"), or every stream
// ("selected_stream") with `include_all_streams`; a two-channel stream with `force_channel_split`
// as its left and right channel ("independent_stereo"). Never empty: no streams give the default
// plan.
std::vector<AudioExtractionPlan> plan_audio_extractions(const std::vector<AudioStreamInfo>& streams,
                                                        bool include_all_streams = false,
                                                        bool force_channel_split = false);

// The container's duration in seconds when ffprobe states a positive one. A program that cannot
// be started raises core::ChildProcessError (the caller goes on without a duration).
std::optional<double> probe_media_duration_seconds(const std::filesystem::path& media_path);

// The duration ffprobe printed ("default=noprint_wrappers=1:nokey=1"): a positive decimal number,
// else absent.
std::optional<double> duration_from_ffprobe_output(const std::string& output);

}  // namespace tindrel::recognition
