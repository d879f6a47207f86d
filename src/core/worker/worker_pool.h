#pragma once

// A pool of fresh worker processes of one kind. Jobs wait in submission order for an idle
// worker; a worker is started when a job waits, none is idle and the pool is below its size.
// All workers report on one event queue. The pool owns the broken-pool rule: when a worker dies
// (the out-of-memory killer, a crash), every running and waiting job fails with BrokenPoolError
// and so does every later submit. A pool thread does the starting and stopping of workers, so
// no call blocks the caller for a worker's start or for a stop's grace times (only stop with
// `wait` waits, as asked).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/worker/worker_process.h"

namespace tindrel::core::worker {

// A submit after the pool was stopped.
class PoolStoppedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PoolOptions {
    // How each worker starts. Its `events` is the owner's queue for all workers (a queue of the
    // pool's own, events(), when absent); its `wait_for_greeting` and `on_end` are the pool's own.
    WorkerOptions worker;
    std::size_t max_workers = 1;
    // A forced stop terminates each worker and kills it when it still runs this much later.
    std::chrono::milliseconds forced_stop_grace{1000};
};

class WorkerPool {
public:
    explicit WorkerPool(PoolOptions options);
    // A forced stop that returns at once: the workers are terminated and killed in the background.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    WorkerEventQueue& events() { return *options_.worker.events; }

    // Queues a job. Raises BrokenPoolError once the pool is broken and PoolStoppedError once it
    // was stopped. The future fails with the job's own error, CancelledError when the job was
    // cancelled before it started, BrokenPoolError when its worker died or was stopped by force,
    // WorkerStartError when its worker could not start.
    SubmittedJob submit(std::string_view job, Message args = Message::object(), Payload payload = {});
    // The same with a completion in place of the future, for owners that act on a job's end: it is
    // called exactly once, with the job's result or its error, on the thread that ends the job (a
    // worker's reader thread, the pool's thread, or the caller of cancel or stop for a job that
    // had not started). Returns the job's id; when this raises, `done` is never called.
    std::uint64_t submit(std::string_view job, Message args, Payload payload, WorkerProcess::Completion done);
    // Streams an input to a job, queued or running, in order; false when the job has ended. The
    // bytes are sent from the caller's buffer, copied only while the job waits for a worker.
    bool send_input(std::uint64_t id, Message value, ByteView payload = {});
    bool end_input(std::uint64_t id);
    // A waiting job is dropped (its future fails with CancelledError); a running one is asked to
    // stop. False when the job has already ended.
    bool cancel(std::uint64_t id);

    // Refuses later submits and cancels every job that has not started. Without `force` the
    // workers end after their running jobs, whose results still come; with it they are
    // terminated at once and killed `forced_stop_grace` later, and their running jobs fail with
    // BrokenPoolError. With `wait` it returns once the running jobs have ended (and, without
    // `force`, the workers too); otherwise at once. Calling it again may add `force`.
    void stop(bool wait = true, bool force = false);

    bool broken() const;
    // The process ids of the workers now in the pool.
    std::vector<pid_t> worker_pids() const;

private:
    struct Job;
    struct Slot {
        std::uint64_t number = 0;
        std::shared_ptr<WorkerProcess> worker;
        bool busy = false;  // running a job (one at a time)
        bool ended = false;
    };

    void dispatch_loop();
    bool has_work_locked() const;
    // Starts a worker for the waiting jobs (outside the lock); false when none could start.
    bool start_worker(std::unique_lock<std::mutex>& lock);
    void run_on(const std::shared_ptr<Job>& job, const Slot& slot);
    void worker_ended(std::uint64_t slot, WorkerEnd end, std::exception_ptr error);
    void job_done(std::uint64_t slot, const std::shared_ptr<Job>& job, std::exception_ptr error,
                  Parcel result);
    Slot* find_slot_locked(std::uint64_t number);
    // Settles a job once; later outcomes of the same job are dropped.
    void settle(const std::shared_ptr<Job>& job, std::exception_ptr error, Parcel result = {});
    std::shared_ptr<Job> find_job(std::uint64_t id) const;
    std::uint64_t enqueue(const std::shared_ptr<Job>& job);

    PoolOptions options_;  // with the workers' event queue always set

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_job_ = 1;
    std::uint64_t next_slot_ = 1;
    std::deque<std::shared_ptr<Job>> waiting_;
    std::map<std::uint64_t, std::shared_ptr<Job>> jobs_;  // waiting and running
    std::vector<Slot> slots_;
    bool broken_ = false;
    std::exception_ptr broken_error_;
    bool stopping_ = false;
    bool force_ = false;
    bool shutdown_sent_ = false;
    bool torn_down_ = false;
    bool finished_ = false;
    std::thread dispatcher_;
};

}  // namespace tindrel::core::worker
