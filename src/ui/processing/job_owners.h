#pragma once

// The records of a processing job that its owning controller keeps beside the pipeline's own: a
// live job's scheduler envelope and captured batch, an import job's item, counters, queue and
// worker limits. The pipeline asks them through this when it stores, shows or ends a job.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/records.h"

namespace tindrel::ui {

class JobOwners {
public:
    virtual ~JobOwners() = default;
    // The import holds an item for the job.
    virtual bool has_import_item(const std::string& job_id) const = 0;
    // Counts one more saved turn of an import job: the job's saved-turn count now, none when the
    // job keeps no import counters (a live job).
    virtual std::optional<std::int64_t> count_saved_turn(const std::string& job_id) = 0;
    // Forgets the owners' records of the job. With `complete_envelope` a live job's envelope is
    // kept aside and the returned action completes it (freeing its device's slot), to be run once
    // the pipeline is done with the job; without it the envelope is dropped. Empty when there is
    // nothing to complete.
    virtual std::function<void()> release_job(const std::string& job_id, bool complete_envelope) = 0;
    // The import's own bar follows its jobs' progress.
    virtual void show_import_progress(const core::ProcessingProgress& progress) = 0;
    // Queued files, queued and active turns, and 1 for a file in progress.
    virtual std::int64_t import_queue_count() const = 0;
    // The import's adaptive worker limit and the worker count it aims at.
    virtual int import_worker_limit() const = 0;
    virtual int import_target_workers() const = 0;
};

}  // namespace tindrel::ui
