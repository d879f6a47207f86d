#pragma once

// How recognition jobs report: progress records, speaker plans and per-turn results put on the
// service's event queue, and the percent bands every job follows. A job's percent rises from 0
// (or 10 after audio extraction) through the analysis stages to 45, through recognition to 95,
// and ends at 100.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "recognition/recognition_jobs.h"

namespace tindrel::recognition {

inline constexpr int TRANSCRIBING_START_PERCENT = 45;
inline constexpr int TRANSCRIBING_SPAN_PERCENT = 50;
inline constexpr int TRANSCRIBING_END_PERCENT = 95;
inline constexpr int DONE_PERCENT = 100;

// Puts the event when there is a sink; whatever the sink throws is dropped.
void put_event(const EventSink& events, const RecognitionEvent& event) noexcept;

// A ProcessingProgress stamped with the current time; nothing without a job id.
void emit_processing_progress(const EventSink& events, const std::optional<std::string>& job_id,
                              core::ProcessingKind kind, core::ProcessingStage stage, std::int64_t completed_units,
                              std::optional<std::int64_t> total_units, std::optional<std::int64_t> percent,
                              const std::string& label, const std::optional<std::string>& detail = std::nullopt);

// A SpeakerAssignmentPlan of the turns' assignment results (none unknown); nothing without a job
// id or a dialog id, or when no turn qualifies.
void emit_assignment_plan(const EventSink& events, const std::optional<std::string>& job_id,
                          std::optional<std::int64_t> dialog_id, core::ProcessingKind kind,
                          const std::vector<core::SpeakerTurn>& turns);

// A TranscribedTurnResult (an absent job id is sent as empty text); nothing without a dialog id.
void put_turn_result(const EventSink& events, const std::optional<std::string>& job_id,
                     std::optional<std::int64_t> dialog_id, const core::TranscriptionResult& result,
                     std::optional<std::int64_t> file_index, std::int64_t turn_index, std::int64_t total_turns);

// The percent of an analysis stage ("speech_scan", "voiceprint_windows", "turn_cutting"; any
// other stage has a band of 0, 0), in the bands of media import (`with_extraction`) or of live
// batches.
int analysis_percent(std::string_view stage, std::int64_t completed, std::optional<std::int64_t> total,
                     bool with_extraction);

// The percent after `completed` of `total` recognition units: 45 + completed / total of 50,
// rounded half to even, at most 95 (a total of 0 counts as 1).
int transcribing_percent(std::int64_t completed, std::int64_t total);

// The progress of one job: the fields that every event of the job shares.
struct JobProgress {
    EventSink events{};
    std::optional<std::string> job_id{};
    core::ProcessingKind kind = core::ProcessingKind::media_import;
    std::string label{};

    void emit(core::ProcessingStage stage, std::int64_t completed, std::optional<std::int64_t> total,
              std::optional<std::int64_t> percent, const std::optional<std::string>& detail = std::nullopt) const;
    // "transcribing" `completed` of `total` at transcribing_percent.
    void transcribing(std::int64_t completed, std::int64_t total, const std::optional<std::string>& detail) const;
};

}  // namespace tindrel::recognition
