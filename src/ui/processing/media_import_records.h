#pragma once

// The queued records of a media import: one file (or one audio-stream plan of a file) waiting for
// its analysis, and one unit of recognition work of the current file. Both are immutable once
// made; the controller shares them by pointer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace tindrel::ui {

struct MediaImportQueueItem {
    std::filesystem::path media_path{};
    // The name shown and logged: the file name, the path below the chosen folder, or the file name
    // with its plan's label.
    std::filesystem::path relative_path{};
    std::int64_t dialog_id = 0;
    // The container's duration, probed when the import starts; absent when it cannot be read.
    std::optional<double> duration_seconds{};
    // The "media" job, set when the item is submitted.
    std::optional<std::string> job_id{};
    // Which stream (and channel) to extract; the container's first audio stream when absent.
    std::optional<core::AudioExtractionPlan> audio_plan{};

    bool operator==(const MediaImportQueueItem&) const = default;
};

namespace media_turn_mode {
inline constexpr std::string_view TURN = "turn";
inline constexpr std::string_view ATTRIBUTED_FILE = "attributed_file";
inline constexpr std::string_view ATTRIBUTED_CHUNKS = "attributed_chunks";
}  // namespace media_turn_mode

struct MediaTurnQueueItem {
    MediaImportQueueItem media_item{};
    // The turn to recognise (in the attributed modes: the file's first turn).
    core::SpeakerTurn turn{};
    // From 1; with the job id it forms the unit's key.
    std::int64_t turn_index = 1;
    // The file's units in this mode (1 in the attributed modes).
    std::int64_t total_turns = 1;
    std::int64_t file_index = 1;
    std::string mode = std::string(media_turn_mode::TURN);
    // Every turn of the file in the attributed modes; empty per turn.
    std::vector<core::SpeakerTurn> attribution_turns{};

    bool attributed() const { return mode != media_turn_mode::TURN; }
    bool operator==(const MediaTurnQueueItem&) const = default;
};

}  // namespace tindrel::ui
