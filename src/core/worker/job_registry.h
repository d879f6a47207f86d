#pragma once

// Jobs a worker process can run, by name. Each area registers its jobs with a function of its own
// (for example `void register_recognition_jobs(core::worker::JobRegistry&)`), which the program's
// entry point calls when it builds the registry of its worker processes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/worker/channel.h"

namespace tindrel::core::worker {

// A job's view of its run: its cancel flag and a way to report progress to the parent.
class JobContext {
public:
    using EventSink = std::function<void(Message)>;

    JobContext(std::uint64_t job_id, EventSink sink);

    std::uint64_t job_id() const { return job_id_; }
    // Set by a cancel frame of the parent, or when the parent ends the channel.
    bool cancelled() const { return cancelled_.load(); }
    // Raises CancelledError once cancelled: call it between units of work.
    void check_cancelled() const;
    // Sleeps until cancelled or the time-out; true when cancelled.
    bool wait_for_cancel(std::chrono::milliseconds timeout) const;
    // Sends a progress event to the parent (an "event" frame of this job).
    void emit(Message event);

    void cancel();

private:
    std::uint64_t job_id_;
    EventSink sink_;
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
};

// A job: takes its arguments, returns its result; raises to fail (the error's kind reaches the
// parent as the same exception type).
using JobFunction = std::function<Message(const Message& args, JobContext& context)>;

class JobRegistry {
public:
    // Raises std::invalid_argument when the name is already taken or empty.
    void add(const std::string& name, JobFunction job);
    const JobFunction* find(const std::string& name) const;

private:
    std::map<std::string, JobFunction> jobs_;
};

}  // namespace tindrel::core::worker
