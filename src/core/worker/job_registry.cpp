#include "core/worker/job_registry.h"

#include <stdexcept>

#include "core/errors.h"

namespace tindrel::core::worker {

JobContext::JobContext(std::uint64_t job_id, EventSink sink) : job_id_(job_id), sink_(std::move(sink)) {}

void JobContext::check_cancelled() const {
    if (cancelled()) throw CancelledError();
}

bool JobContext::wait_for_cancel(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return cancelled_.load(); });
}

void JobContext::emit(Message event) {
    if (sink_) sink_(std::move(event));
}

void JobContext::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_.store(true);
    }
    changed_.notify_all();
}

void JobRegistry::add(const std::string& name, JobFunction job) {
    if (name.empty()) throw std::invalid_argument("a worker job needs a name");
    if (!job) throw std::invalid_argument("worker job " + name + " has no function");
    if (!jobs_.emplace(name, std::move(job)).second)
        throw std::invalid_argument("worker job already registered: " + name);
}

const JobFunction* JobRegistry::find(const std::string& name) const {
    auto it = jobs_.find(name);
    return it == jobs_.end() ? nullptr : &it->second;
}

}  // namespace tindrel::core::worker
