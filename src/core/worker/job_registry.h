#pragma once

// Jobs a worker process can run, by worker kind and name. Each area registers its jobs with a
// function of its own (for example `void register_recognition_jobs(core::worker::JobRegistry&)`),
// which the program's entry point calls for the kind that serves them; a worker started as kind K
// runs only K's jobs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/worker/channel.h"

namespace tindrel::core::worker {

// A value and the raw bytes that travel beside it: a job's result, an event, an input.
struct Parcel {
    Parcel() = default;
    // A job that has no bytes to return returns its value alone.
    Parcel(Message value) : value(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Parcel(Message value, Payload payload) : value(std::move(value)), payload(std::move(payload)) {}

    Message value;
    Payload payload;
};

// A job's view of its run: its arguments' bytes, its cancel flag, the inputs the parent streams
// to it, and a way to report progress.
class JobContext {
public:
    using EventSink = std::function<void(Message event, ByteView payload)>;

    enum class InputStatus { received, timed_out, ended };
    struct Input {
        InputStatus status = InputStatus::timed_out;
        Message value;
        Payload payload;
    };

    JobContext(std::uint64_t job_id, Payload payload, EventSink sink);

    std::uint64_t job_id() const { return job_id_; }
    // The bytes sent with the job; the job may move them out.
    Payload& payload() { return payload_; }

    // Set by a cancel frame of the parent, or when the parent ends the channel.
    bool cancelled() const { return cancelled_.load(); }
    // Raises CancelledError once cancelled: call it between units of work.
    void check_cancelled() const;
    // Sleeps until cancelled or the time-out; true when cancelled.
    bool wait_for_cancel(std::chrono::milliseconds timeout) const;

    // Sends a progress event to the parent. An event over the frame limits raises
    // MessageRefusedError (and fails the job unless it catches it); nothing is sent then.
    void emit(Message event, ByteView payload = {});

    // The next input the parent streamed to this job, in order: `received` with its value and
    // bytes, `timed_out` when none came within `timeout`, `ended` once the parent has said that
    // no more will come and every input has been taken. Raises CancelledError once cancelled.
    Input next_input(std::chrono::milliseconds timeout);

    // The worker's side: the parent's frames for this job.
    void cancel();
    void add_input(Message value, Payload payload);
    void end_input();

private:
    std::uint64_t job_id_;
    Payload payload_;
    EventSink sink_;
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Input> inputs_;
    bool input_ended_ = false;
};

// A job: takes its arguments, returns its result (a Message, or a Parcel with bytes); raises to
// fail (the error's kind reaches the parent as the same exception type).
using JobFunction = std::function<Parcel(const Message& args, JobContext& context)>;

// The jobs of one worker kind.
class JobRegistry {
public:
    // Raises std::invalid_argument when the name is already taken or empty.
    void add(const std::string& name, JobFunction job);
    const JobFunction* find(const std::string& name) const;

private:
    std::map<std::string, JobFunction> jobs_;
};

// The jobs of every worker kind a program serves.
class WorkerKindRegistry {
public:
    // The jobs of `kind`, empty at first; raises std::invalid_argument for an invalid kind name.
    JobRegistry& kind(const std::string& kind);
    // Absent for a kind that was never named.
    const JobRegistry* find(std::string_view kind) const;

private:
    std::map<std::string, JobRegistry, std::less<>> kinds_;
};

}  // namespace tindrel::core::worker
