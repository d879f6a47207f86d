/*
 * Remembers a bounded number of job ids, adding to and evicting from set and queue together;
 * repeating an id does not postpone its eviction.
 */
#include "ui/processing/terminal_job_history.h"

namespace tindrel::ui {

void TerminalJobHistory::remember(const std::string& job_id) {
    if (job_id.empty() || ids_.contains(job_id)) return;
    ids_.insert(job_id);
    order_.push_back(job_id);
    while (order_.size() > capacity_) {
        ids_.erase(order_.front());
        order_.pop_front();
    }
}

}  // namespace tindrel::ui
