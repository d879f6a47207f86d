/*
 * Passes a job's cancel flag and inputs from the thread that reads the parent's frames to the
 * thread running the job, and looks jobs up by kind and name. The reader's side changes state
 * under one mutex and then notifies; the job's side sleeps on the matching condition variable.
 * Events go the other way, straight through the sink without that mutex. The registries have no
 * lock, so registration must be over before other threads search them.
 */
#include "core/worker/job_registry.h"

#include <stdexcept>

#include "core/errors.h"
#include "core/worker/protocol.h"

namespace tindrel::core::worker {

JobContext::JobContext(std::uint64_t job_id, Payload payload, EventSink sink)
    : job_id_(job_id), payload_(std::move(payload)), sink_(std::move(sink)) {}

void JobContext::check_cancelled() const {
    if (cancelled()) throw CancelledError();
}

bool JobContext::wait_for_cancel(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return cancelled_.load(); });
}

void JobContext::emit(Message event, ByteView payload) {
    if (!sink_) return;
    try {
        sink_(std::move(event), payload);
    } catch (const MessageRefusedError& e) {
        // Thrown again as the same type, so a job that catches refused events still can.
        throw MessageRefusedError(std::string("cannot send an event: ") + e.what());
    }
}

JobContext::Input JobContext::next_input(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // A zero time-out only looks: even an expired wait puts the thread to sleep in the kernel, and
    // a job that polls between units of work (a token, say) would then wait for the scheduler.
    if (timeout > std::chrono::milliseconds::zero()) {
        changed_.wait_for(lock, timeout,
                          [this] { return cancelled_.load() || !inputs_.empty() || input_ended_; });
    }
    // Tested before the queue: after a cancel, inputs still waiting are not handed out.
    if (cancelled_.load()) throw CancelledError();
    if (!inputs_.empty()) {
        Input input = std::move(inputs_.front());
        inputs_.pop_front();
        return input;
    }
    // The queue is empty here, so two queued inputs followed by end_input give received, received,
    // ended.
    return Input{input_ended_ ? InputStatus::ended : InputStatus::timed_out, nullptr, {}};
}

void JobContext::cancel() {
    {
        std::lock_guard lock(mutex_);
        // Although the flag is atomic, it is set under the mutex; otherwise it could change
        // between a waiter's test and its sleep, and the wake-up would be lost.
        cancelled_.store(true);
    }
    changed_.notify_all();
}

void JobContext::add_input(Message value, Payload payload) {
    {
        std::lock_guard lock(mutex_);
        if (input_ended_) return;  // the parent said no more would come
        inputs_.push_back(Input{InputStatus::received, std::move(value), std::move(payload)});
    }
    changed_.notify_all();
}

void JobContext::end_input() {
    {
        std::lock_guard lock(mutex_);
        input_ended_ = true;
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
    // Points into the map's node, which stays put when other jobs are added.
    return it == jobs_.end() ? nullptr : &it->second;
}

JobRegistry& WorkerKindRegistry::kind(const std::string& kind) {
    if (!is_valid_worker_kind(kind)) throw std::invalid_argument("invalid worker kind: " + kind);
    // Creates an empty registry on first use, so find then knows the kind even without jobs.
    return kinds_[kind];
}

const JobRegistry* WorkerKindRegistry::find(std::string_view kind) const {
    auto it = kinds_.find(kind);
    return it == kinds_.end() ? nullptr : &it->second;
}

}  // namespace tindrel::core::worker
