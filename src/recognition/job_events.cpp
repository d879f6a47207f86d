/*
 * Builds the events of a recognition job, hands them to the sink, and computes the percentages
 * they show. The percent functions turn counts within one stage into a position on the scale of
 * the whole job, with each stage owning a band of it. Events that lack the id they need are
 * silently skipped, so callers need not test for it. JobProgress supplies its own sink, ids and
 * label to the same free functions.
 */
#include "recognition/job_events.h"

#include <algorithm>

#include "core/numbers.h"
#include "core/wall_clock.h"

namespace tindrel::recognition {

namespace {

// A stage covers start to start + span; a span of 0 pins it to one percent value.
struct PercentBand {
    double start = 0.0;
    double span = 0.0;
};

// With extraction the scan covers 10 to 25 and the voiceprints 25 to 45, leaving the first 10
// percent free; without it they cover 0 to 20 and 20 to 45. Both layouts meet at 45, where turn
// cutting stays. An unknown stage gets an empty band and so reports 0.
PercentBand analysis_band(std::string_view stage, bool with_extraction) {
    if (stage == "speech_scan") return with_extraction ? PercentBand{10, 15} : PercentBand{0, 20};
    if (stage == "voiceprint_windows") return with_extraction ? PercentBand{25, 20} : PercentBand{20, 25};
    if (stage == "turn_cutting") return {45, 0};
    return {};
}

// The percent at `fraction` of a band, rounded half to even and kept within 0..100.
int band_percent(PercentBand band, double fraction) {
    // Clamping before rounding gives the same whole number and keeps huge counts in range.
    const double value = std::clamp(band.start + band.span * fraction, 0.0, static_cast<double>(DONE_PERCENT));
    return static_cast<int>(core::round_half_even(value));
}

}  // namespace

// An empty sink is allowed and means that nobody listens. The catch-all is needed because an
// exception leaving a noexcept function ends the program. It covers only the sink call: the event
// itself is built in the caller, outside this protection.
void put_event(const EventSink& events, const RecognitionEvent& event) noexcept {
    if (!events) return;
    try {
        events(event);
    } catch (...) {
        // The queue is the window's business: a job never fails for want of reporting.
    }
}

void emit_processing_progress(const EventSink& events, const std::optional<std::string>& job_id,
                              core::ProcessingKind kind, core::ProcessingStage stage, std::int64_t completed_units,
                              std::optional<std::int64_t> total_units, std::optional<std::int64_t> percent,
                              const std::string& label, const std::optional<std::string>& detail) {
    if (!job_id) return;
    put_event(events, core::ProcessingProgress{
                          .job_id = *job_id,
                          .kind = kind,
                          .stage = stage,
                          .completed_units = completed_units,
                          .total_units = total_units,
                          .percent = percent,
                          .label = label,
                          .detail = detail,
                          .updated_at = core::wall_clock_seconds(),
                      });
}

void emit_assignment_plan(const EventSink& events, const std::optional<std::string>& job_id,
                          std::optional<std::int64_t> dialog_id, core::ProcessingKind kind,
                          const std::vector<core::SpeakerTurn>& turns) {
    if (!job_id || !dialog_id) return;
    std::vector<core::TranscriptionResult> results = turns_to_assignment_results(turns);
    // Turns that yield no results send no event rather than an empty plan.
    if (results.empty()) return;
    put_event(events, core::SpeakerAssignmentPlan{
                          .job_id = *job_id,
                          .dialog_id = *dialog_id,
                          .kind = kind,
                          .cluster_results = std::move(results),
                          .unknown_results = {},
                      });
}

void put_turn_result(const EventSink& events, const std::optional<std::string>& job_id,
                     std::optional<std::int64_t> dialog_id, const core::TranscriptionResult& result,
                     std::optional<std::int64_t> file_index, std::int64_t turn_index, std::int64_t total_turns) {
    // Only the dialog id is required here; a missing job id is sent as an empty string, unlike in
    // the two functions above.
    if (!dialog_id) return;
    put_event(events, core::TranscribedTurnResult{
                          .job_id = job_id.value_or(""),
                          .dialog_id = *dialog_id,
                          .result = result,
                          .file_index = file_index,
                          .turn_index = turn_index,
                          .total_turns = total_turns,
                      });
}

// With extraction, 3 of 4 units of "speech_scan" give 10 + 15 * 0.75 = 21.25, so 21. When the
// total is absent or not positive, a count of 0 stands at the start of the band and any other
// count at its end, here 25.
int analysis_percent(std::string_view stage, std::int64_t completed, std::optional<std::int64_t> total,
                     bool with_extraction) {
    double fraction = 0.0;
    if (total && *total > 0) {
        fraction = static_cast<double>(completed) / static_cast<double>(*total);
    } else if (completed != 0) {
        fraction = 1.0;
    }
    return band_percent(analysis_band(stage, with_extraction), fraction);
}

int transcribing_percent(std::int64_t completed, std::int64_t total) {
    // The divisor is at least 1, so 0 of 0 gives a fraction of 0 instead of a division by zero.
    const double fraction = static_cast<double>(completed) / static_cast<double>(std::max<std::int64_t>(1, total));
    // Counts beyond the total are kept in range before rounding; the cap below hides them anyway.
    const double share = std::clamp(fraction * TRANSCRIBING_SPAN_PERCENT, -1e9, 1e9);
    const long long rounded = core::round_half_even(share);
    // Only the upper end is capped, so counts beyond the total stay at the end percent.
    return static_cast<int>(std::min<long long>(TRANSCRIBING_END_PERCENT, TRANSCRIBING_START_PERCENT + rounded));
}

// The percent is passed on as given, and without a job id nothing is sent.
void JobProgress::emit(core::ProcessingStage stage, std::int64_t completed, std::optional<std::int64_t> total,
                       std::optional<std::int64_t> percent, const std::optional<std::string>& detail) const {
    emit_processing_progress(events, job_id, kind, stage, completed, total, percent, label, detail);
}

// Derives the percent from the same two counts it reports, so the bar and the numbers agree.
void JobProgress::transcribing(std::int64_t completed, std::int64_t total,
                               const std::optional<std::string>& detail) const {
    emit(core::ProcessingStage::transcribing, completed, total, transcribing_percent(completed, total), detail);
}

}  // namespace tindrel::recognition
