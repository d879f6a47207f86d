#pragma once

// The per-job records of the processing pipeline, all keyed by job id and all on the window's
// thread. The owning controllers keep a job's other records (live envelopes and batches, import
// items and counters) themselves.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/records.h"
#include "store/transcript_repository.h"
#include "ui/processing/terminal_job_history.h"
#include "ui/window_records.h"

namespace tindrel::ui {

// The latest progress of a running job, and when the job first got an entry: the earlier entry
// wins a tie on the processing bar.
struct JobProgressEntry {
    core::ProcessingProgress progress;
    std::uint64_t entered = 0;
};

struct ProcessingJobsState {
    TerminalJobHistory terminal_processing_jobs;
    // Live jobs whose late results are dropped as well (a stopped drain, a failed fallback, the close).
    std::set<std::string> discarded_live_job_ids;
    std::map<std::string, JobProgressEntry> processing_jobs;
    std::uint64_t processing_jobs_entered = 0;
    std::map<std::string, std::int64_t> job_dialog_ids;
    // An entry means the job's speaker plan exists.
    std::map<std::string, store::ClusterAssignments> job_speaker_assignments;
    std::map<std::string, std::set<std::int64_t>> job_provisional_speaker_clusters;
    std::map<std::string, std::vector<core::TranscribedTurnResult>> pending_turn_results;
    std::map<std::string, std::map<std::int64_t, core::TranscribedTurnResult>> ordered_turn_results;
    std::map<std::string, std::set<std::int64_t>> ordered_turn_terminal;
    std::map<std::string, std::int64_t> next_turn_index_by_job;
    std::set<std::string> streamed_job_ids;
    std::set<TurnKey> inserted_turn_keys;
};

}  // namespace tindrel::ui
