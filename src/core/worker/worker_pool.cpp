/*
 * Matches submitted jobs with worker processes. One dispatcher thread alone adds and removes
 * workers and hands them jobs; other threads change the shared state and wake it. A job moves from
 * waiting_ through run_on to a worker, and its completion comes back through job_done to settle,
 * which ends it once. mutex_ guards the queue, the slots and the stop flags, while a job's
 * send_mutex orders what is sent for that job. Where both are held, send_mutex is taken first.
 */
#include "core/worker/worker_pool.h"

#include <algorithm>
#include <future>

#include "core/logging.h"
#include "core/worker/protocol.h"

namespace tindrel::core::worker {

struct WorkerPool::Job {
    std::uint64_t id = 0;
    std::string name;
    Message args;
    Payload payload;
    std::promise<Parcel> promise;
    WorkerProcess::Completion done;  // in place of the promise when set
    bool settled = false;  // under the pool's lock

    // Orders the job frame, the inputs and a cancel on their way to the worker; guards the rest.
    std::mutex send_mutex;
    // Weak: a job's last owner may be its own worker's reader thread, which must not end the worker.
    std::weak_ptr<WorkerProcess> worker;
    // Set once a worker has taken the job; until then inputs, their end and a cancel are kept in
    // the fields below for run_on to pass on.
    bool dispatched = false;
    std::vector<std::pair<Message, Payload>> early_inputs;
    bool input_ended = false;
    bool cancel_requested = false;
};

WorkerPool::WorkerPool(PoolOptions options) : options_(std::move(options)) {
    if (options_.max_workers == 0) throw std::invalid_argument("a worker pool needs at least one worker");
    if (!is_valid_worker_kind(options_.worker.kind))
        throw std::invalid_argument("invalid worker kind: " + options_.worker.kind);
    // Each worker gets a copy of these options, so a queue set here is shared by all of them; left
    // null, each WorkerProcess would make its own.
    if (!options_.worker.events) options_.worker.events = std::make_shared<WorkerEventQueue>();
    dispatcher_ = std::thread(logged_thread("worker-pool", [this] { dispatch_loop(); }));
}

WorkerPool::~WorkerPool() {
    try {
        stop(false, true);
    } catch (...) {
        get_logger()->error("worker pool stop failed: {}", exception_trace(std::current_exception()));
    }
    // The dispatcher joins the workers' reader threads before it ends, so no callback that
    // captured this pool runs after the join. Destroying the pool from such a callback would make
    // a thread wait for itself.
    dispatcher_.join();
}

SubmittedJob WorkerPool::submit(std::string_view job, Message args, Payload payload) {
    auto entry = std::make_shared<Job>();
    entry->name = std::string(job);
    entry->args = std::move(args);
    entry->payload = std::move(payload);
    SubmittedJob submitted;
    submitted.result = entry->promise.get_future();
    submitted.id = enqueue(entry);
    return submitted;
}

std::uint64_t WorkerPool::submit(std::string_view job, Message args, Payload payload, WorkerProcess::Completion done) {
    auto entry = std::make_shared<Job>();
    entry->name = std::string(job);
    entry->args = std::move(args);
    entry->payload = std::move(payload);
    // Set before enqueue, since the job may run, and done be called, before the caller has the id.
    entry->done = std::move(done);
    return enqueue(entry);
}

std::uint64_t WorkerPool::enqueue(const std::shared_ptr<Job>& job) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        // Comes first, so a pool both broken and stopped reports the death. Both checks throw
        // before the job is recorded, so a refused job is not settled.
        if (broken_) std::rethrow_exception(broken_error_);
        if (stopping_) throw PoolStoppedError("the " + options_.worker.kind + " worker pool is stopped");
        id = next_job_++;
        job->id = id;
        jobs_[id] = job;
        waiting_.push_back(job);
    }
    changed_.notify_all();
    return id;
}

std::shared_ptr<WorkerPool::Job> WorkerPool::find_job(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(id);
    return it == jobs_.end() ? nullptr : it->second;
}

bool WorkerPool::send_input(std::uint64_t id, Message value, ByteView payload) {
    auto job = find_job(id);
    if (!job) return false;
    // Waits while run_on passes on stored inputs: with A stored and B arriving during the
    // hand-over, the worker gets A, then B.
    std::lock_guard send(job->send_mutex);
    if (job->input_ended) return false;
    if (job->dispatched) {
        auto worker = job->worker.lock();
        return worker && worker->send_input(id, std::move(value), payload);
    }
    job->early_inputs.emplace_back(std::move(value), make_payload(payload));
    return true;
}

bool WorkerPool::end_input(std::uint64_t id) {
    auto job = find_job(id);
    if (!job) return false;
    std::lock_guard send(job->send_mutex);
    if (job->input_ended) return true;
    job->input_ended = true;
    if (!job->dispatched) return true;
    auto worker = job->worker.lock();
    return worker && worker->end_input(id);
}

bool WorkerPool::cancel(std::uint64_t id) {
    std::shared_ptr<Job> job;
    bool was_waiting = false;
    {
        std::lock_guard lock(mutex_);
        auto it = jobs_.find(id);
        if (it == jobs_.end()) return false;
        job = it->second;
        // The dispatcher pops under the same lock, so a job is either dropped here unstarted or
        // already on its way to a worker.
        if (auto waiting = std::find(waiting_.begin(), waiting_.end(), job); waiting != waiting_.end()) {
            waiting_.erase(waiting);
            was_waiting = true;
        }
    }
    if (was_waiting) {
        settle(job, std::make_exception_ptr(CancelledError()));
        return true;
    }
    std::lock_guard send(job->send_mutex);
    if (!job->dispatched) {
        job->cancel_requested = true;  // on its way to a worker: the cancel follows it
        return true;
    }
    auto worker = job->worker.lock();
    if (!worker) return false;
    try {
        // Only a request: the job stays in jobs_ until its end is reported, and that may still be
        // a normal result.
        worker->cancel(id);
    } catch (const std::exception&) {
        // The worker has ended: the job fails with it.
    }
    return true;
}

void WorkerPool::stop(bool wait, bool force) {
    std::deque<std::shared_ptr<Job>> cancelled;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        force_ = force_ || force;
        // enqueue checks stopping_ under this same lock, so no job can slip in behind the swap and
        // stay unsettled.
        cancelled.swap(waiting_);
    }
    changed_.notify_all();
    for (const auto& job : cancelled) {
        settle(job, std::make_exception_ptr(CancelledError("cancelled: the worker pool stopped")));
    }
    if (wait) {
        std::unique_lock lock(mutex_);
        // A completion running on a reader thread or the dispatcher must not wait here, because
        // finished_ is set only after that thread has moved on.
        changed_.wait(lock, [this] { return finished_; });
    }
}

bool WorkerPool::broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
}

std::vector<pid_t> WorkerPool::worker_pids() const {
    std::lock_guard lock(mutex_);
    std::vector<pid_t> pids;
    for (const auto& slot : slots_) pids.push_back(slot.worker->pid());
    return pids;
}

// The first caller to set the flag owns the outcome and alone touches done or the promise. That
// part runs unlocked, so a completion may call back into the pool. Callers must not hold mutex_,
// which is not recursive.
void WorkerPool::settle(const std::shared_ptr<Job>& job, std::exception_ptr error, Parcel result) {
    {
        std::lock_guard lock(mutex_);
        if (job->settled) return;
        job->settled = true;
        jobs_.erase(job->id);
    }
    if (job->done) {
        try {
            job->done(std::move(error), std::move(result));
        } catch (...) {
            get_logger()->error("a pool job's completion failed: {}", exception_trace(std::current_exception()));
        }
        job->done = nullptr;  // what it holds goes now, not with the job's last owner
    } else if (error) {
        job->promise.set_exception(error);
    } else {
        job->promise.set_value(std::move(result));
    }
}

// Must mirror the branches of dispatch_loop: a case missing here leaves the dispatcher asleep with
// work to do, and a case no branch handles makes it spin.
bool WorkerPool::has_work_locked() const {
    if ((force_ || broken_) && !torn_down_) return true;
    if (stopping_) return !shutdown_sent_ || torn_down_ ||
                          std::all_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.ended; });
    if (std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.ended; })) return true;
    if (waiting_.empty() || broken_) return false;
    const bool idle = std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.busy; });
    // With max_workers 2 and three long jobs, worker 1 starts and takes job 1, worker 2 starts and
    // takes job 2, then 2 < 2 is false and job 3 waits for job_done.
    return idle || slots_.size() < options_.max_workers;
}

void WorkerPool::dispatch_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return has_work_locked(); });
        if ((force_ || broken_) && !torn_down_) {
            // Every worker goes at once; their open jobs fail with BrokenPoolError.
            std::vector<Slot> slots;
            slots.swap(slots_);
            // Set before the unlock, so that worker_ended does not count a death during the
            // teardown as breaking the pool.
            torn_down_ = true;
            // abandon joins the reader thread, which needs mutex_ to report its end; keeping the
            // lock would deadlock.
            lock.unlock();
            for (auto& slot : slots)
                slot.worker->abandon(std::chrono::milliseconds::zero(), options_.forced_stop_grace);
            slots.clear();
            lock.lock();
            continue;
        }
        // A broken pool has already been torn down and sleeps in the wait above until stop is
        // called, then finishes here with no slots left.
        if (stopping_ && (torn_down_ || slots_.empty() ||
                          (shutdown_sent_ &&
                           std::all_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.ended; })))) {
            std::vector<Slot> slots;
            slots.swap(slots_);
            lock.unlock();
            // Their channels have ended: the processes are ending too and are reaped here, so a
            // waiting stop returns with the workers gone.
            for (auto& slot : slots) slot.worker->stop(options_.worker.stop_grace);
            slots.clear();
            lock.lock();
            finished_ = true;
            changed_.notify_all();
            return;
        }
        if (stopping_ && !shutdown_sent_) {
            shutdown_sent_ = true;
            std::vector<std::shared_ptr<WorkerProcess>> workers;
            for (const auto& slot : slots_) workers.push_back(slot.worker);
            lock.unlock();
            for (const auto& worker : workers) worker->request_stop();
            lock.lock();
            continue;
        }
        if (stopping_) continue;
        // Workers that never started (their jobs have failed) leave the pool.
        if (auto ended = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.ended; });
            ended != slots_.end()) {
            std::shared_ptr<WorkerProcess> worker = std::move(ended->worker);
            slots_.erase(ended);
            lock.unlock();
            // The reader thread that reported the end cannot join itself, so the dispatcher does
            // it, unlocked. Jobs in waiting_ stay there for another worker.
            worker->abandon(std::chrono::milliseconds::zero(), options_.worker.stop_grace);
            worker.reset();
            lock.lock();
            continue;
        }
        if (waiting_.empty() || broken_) continue;
        auto idle = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.busy; });
        // has_work_locked held under this same lock, so having no idle slot means slots_ is still
        // below max_workers.
        if (idle == slots_.end()) {
            start_worker(lock);
            continue;
        }
        std::shared_ptr<Job> job = std::move(waiting_.front());
        waiting_.pop_front();
        // Marked before the job is sent: a quick job can end on the reader thread before run_on
        // returns, and a later mark would leave the slot busy for good.
        idle->busy = true;
        const Slot slot = *idle;
        lock.unlock();
        run_on(job, slot);
        lock.lock();
    }
}

bool WorkerPool::start_worker(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t number = next_slot_++;
    WorkerOptions worker_options = options_.worker;
    worker_options.wait_for_greeting = false;  // the greeting is checked while jobs already wait
    // Captures the number, not a Slot pointer, because slots_ moves its elements as it changes.
    worker_options.on_end = [this, number](WorkerEnd end, std::exception_ptr error) {
        worker_ended(number, end, std::move(error));
    };
    lock.unlock();
    std::shared_ptr<WorkerProcess> worker;
    std::exception_ptr failure;
    try {
        worker = std::make_shared<WorkerProcess>(std::move(worker_options));
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();
    if (worker) {
        // The pool may have been stopped or broken while unlocked. The slot is added anyway, so
        // that the loop's next pass ends this worker with the others.
        slots_.push_back(Slot{number, std::move(worker), false, false});
        return true;
    }
    // The program could not be started at all: the jobs waiting for it fail with that error.
    get_logger()->error("worker pool could not start a {} worker: {}", options_.worker.kind,
                        exception_trace(failure));
    // Takes the whole queue, even when other workers are busy. broken_ stays false, so a later
    // submit can try a start again.
    std::deque<std::shared_ptr<Job>> failed;
    failed.swap(waiting_);
    lock.unlock();
    for (const auto& job : failed) settle(job, failure);
    lock.lock();
    return false;
}

void WorkerPool::run_on(const std::shared_ptr<Job>& job, const Slot& slot) {
    std::lock_guard send(job->send_mutex);
    try {
        const std::uint64_t number = slot.number;
        // The worker gets a view of the payload, so it is released only after this call. The
        // completion may run before the call returns; job_done needs mutex_ but not send_mutex, so
        // it is not blocked by this function.
        slot.worker->submit(job->id, job->name, std::move(job->args), job->payload,
                            [this, number, job](std::exception_ptr error, Parcel result) {
                                job_done(number, job, std::move(error), std::move(result));
                            });
    } catch (...) {
        // submit throws when, for example, the worker has already ended or the message is refused
        // unsent. No completion will follow, so the job is failed and the slot freed here.
        job_done(slot.number, job, std::current_exception(), {});
        return;
    }
    job->worker = slot.worker;
    job->dispatched = true;
    job->payload = Payload();
    try {
        for (auto& [value, bytes] : job->early_inputs)
            slot.worker->send_input(job->id, std::move(value), bytes);
        job->early_inputs.clear();
        if (job->input_ended) slot.worker->end_input(job->id);
        if (job->cancel_requested) slot.worker->cancel(job->id);
    } catch (const std::exception& e) {
        // An input the worker cannot take (over the frame limits): the job cannot go on.
        get_logger()->error("worker pool could not pass the inputs of job {}: {}", job->id, e.what());
        try {
            // The slot stays busy until the worker reports the job's end. If the worker has ended,
            // cancel throws, and the job fails through its completion instead.
            slot.worker->cancel(job->id);
        } catch (const std::exception&) {
        }
    }
}

// Call with mutex_ held, and drop the pointer before unlocking. Null when the slot has left
// slots_, as after a teardown.
WorkerPool::Slot* WorkerPool::find_slot_locked(std::uint64_t number) {
    auto it = std::find_if(slots_.begin(), slots_.end(), [number](const Slot& s) { return s.number == number; });
    return it == slots_.end() ? nullptr : &*it;
}

void WorkerPool::job_done(std::uint64_t slot, const std::shared_ptr<Job>& job, std::exception_ptr error,
                          Parcel result) {
    {
        std::lock_guard lock(mutex_);
        // Freed before the job settles, so a slow completion does not keep the dispatcher from
        // handing this worker its next job.
        if (Slot* found = find_slot_locked(slot)) found->busy = false;
    }
    changed_.notify_all();
    settle(job, std::move(error), std::move(result));
}

void WorkerPool::worker_ended(std::uint64_t slot, WorkerEnd end, std::exception_ptr error) {
    std::deque<std::shared_ptr<Job>> failed;
    std::exception_ptr broken_error;
    {
        std::lock_guard lock(mutex_);
        if (Slot* found = find_slot_locked(slot)) found->ended = true;
        // Only the first death breaks the pool; a failed start or a requested stop does not.
        // WorkerProcess calls this before failing its open jobs, so a completion that resubmits
        // already meets the broken pool.
        if (end == WorkerEnd::died && !torn_down_ && !broken_) {
            broken_ = true;
            broken_error_ = error ? error : std::make_exception_ptr(BrokenPoolError());
            broken_error = broken_error_;
            // Only unstarted jobs are failed here. Running ones fail through their own
            // completions, those on other workers once the dispatcher abandons them.
            failed.swap(waiting_);
        }
    }
    changed_.notify_all();
    if (broken_error)
        get_logger()->error("worker pool {} is broken: {}", options_.worker.kind, exception_trace(broken_error));
    for (const auto& job : failed) settle(job, broken_error);
}

}  // namespace tindrel::core::worker
