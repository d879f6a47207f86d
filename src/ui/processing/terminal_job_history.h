#pragma once

// The ids of the last finished processing jobs, so that their late events, results and failures
// are dropped: a set for the look-up and a first-in-first-out queue that bounds it, the oldest id
// forgotten first.

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

#include "ui/window_constants.h"

namespace tindrel::ui {

class TerminalJobHistory {
public:
    explicit TerminalJobHistory(std::size_t capacity = TERMINAL_PROCESSING_JOB_HISTORY) : capacity_(capacity) {}

    // An empty id, or one already remembered, changes nothing.
    void remember(const std::string& job_id);
    bool contains(const std::string& job_id) const { return ids_.contains(job_id); }
    std::size_t size() const { return order_.size(); }

private:
    std::size_t capacity_;
    std::unordered_set<std::string> ids_;
    std::deque<std::string> order_;
};

}  // namespace tindrel::ui
