/*
 * Runs fork steps on one long-lived thread, which also ends children in stages: it waits for them,
 * sends SIGTERM, then SIGKILL. Callers queue requests under a mutex and write to an event
 * descriptor; the thread wakes, takes the queues, runs the steps, looks after the children and
 * sleeps until the next request, exit or deadline. One condition variable tells callers that a
 * step has run or that no child is left. The thread starts on first use, belongs to the process
 * that made it and ends with the static objects.
 */
#include "core/internal/process_keeper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/child_process.h"
#include "core/internal/deadline.h"
#include "core/logging.h"

namespace tindrel::core::internal {

namespace {

// Without a pidfd to wait on, a child's end is noticed by looking this often.
constexpr std::chrono::milliseconds POLL_STEP_WITHOUT_PIDFD{20};

// The list of children being ended is local to the keeper thread and needs no lock; the queues,
// the count and the stop flag are shared with callers and need mutex_.
class ProcessKeeper {
public:
    ProcessKeeper() : owner_(::getpid()) {
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), "cannot create an event descriptor");
        wake_.reset(fd);
        // Started only once wake_ holds its descriptor, because loop() polls and reads it.
        thread_ = std::thread(logged_thread("process-keeper", [this] { loop(); }));
    }

    ~ProcessKeeper() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        thread_.join();
    }

    ProcessKeeper(const ProcessKeeper&) = delete;
    ProcessKeeper& operator=(const ProcessKeeper&) = delete;

    pid_t owner() const { return owner_; }

    void run(const std::function<void()>& step) {
        // A step that calls back in here would otherwise queue a task and wait for the very thread
        // it runs on.
        if (std::this_thread::get_id() == thread_.get_id()) {
            step();
            return;
        }
        // The task lives on this stack frame and the queue holds a bare pointer to it, so this
        // method must not return before done is set.
        Task task{&step};
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(&task);
        }
        wake();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return task.done; });
    }

    void retire(std::shared_ptr<ChildProcess> child, std::chrono::milliseconds exit_grace,
                std::chrono::milliseconds terminate_grace) {
        {
            std::lock_guard lock(mutex_);
            // The exit grace runs from this call, not from when the thread picks the child up; the
            // terminate grace stays a duration, since it starts only with SIGTERM.
            incoming_.push_back({std::move(child), false, deadline_after(exit_grace), terminate_grace});
            // Counted under the same lock as the push, so a wait_idle() right after this call
            // already sees the child.
            ++outstanding_;
        }
        wake();
    }

    bool wait_idle(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline_after(timeout), [&] { return outstanding_ == 0; });
    }

private:
    struct Task {
        const std::function<void()>* step;
        bool done = false;
    };
    struct Retiring {
        std::shared_ptr<ChildProcess> child;
        bool terminating = false;
        Clock::time_point deadline;
        std::chrono::milliseconds terminate_grace;
    };

    void wake() {
        const std::uint64_t one = 1;
        // A failed write can be ignored when the counter is full: the descriptor is then readable
        // already and the thread wakes anyway.
        ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
        (void)ignored;
    }

    void loop() {
        std::vector<Retiring> retiring;
        while (true) {
            std::deque<Task*> tasks;
            bool stop = false;
            {
                std::lock_guard lock(mutex_);
                // Taking the whole queue lets the steps run without the lock, so callers can go on
                // queueing during a fork.
                tasks.swap(tasks_);
                for (auto& entry : incoming_) retiring.push_back(std::move(entry));
                incoming_.clear();
                stop = stopping_;
            }
            for (Task* task : tasks) {
                (*task->step)();
                std::lock_guard lock(mutex_);
                task->done = true;  // the task belongs to its caller once this is set
            }
            // Sent before the children are looked after, so callers of run() go on without waiting
            // for that.
            if (!tasks.empty()) changed_.notify_all();
            if (stop) {
                // The process is ending: no grace any more.
                for (auto& entry : retiring) entry.child->kill();
                retiring.clear();
            } else {
                advance(retiring);
            }
            {
                std::lock_guard lock(mutex_);
                // Recounted rather than decremented: children that ended are gone from the list,
                // and those queued during this round are still in incoming_.
                outstanding_ = retiring.size() + incoming_.size();
            }
            changed_.notify_all();
            if (stop) return;
            wait_for_change(retiring);
        }
    }

    static void advance(std::vector<Retiring>& retiring) {
        const auto now = Clock::now();
        std::vector<Retiring> still;
        for (auto& entry : retiring) {
            // A child whose end is seen drops out here, before its deadline is looked at, so it
            // gets no further signal.
            if (entry.child->poll()) continue;
            if (now >= entry.deadline) {
                // Signals only: the reap follows once the child's end is seen, so one child that
                // is slow to die never holds up the forks of the others.
                if (entry.terminating) {
                    entry.child->send_signal(SIGKILL);
                    // After SIGKILL no stage is left; the far deadline keeps the child listed
                    // until its end is seen, without waking the thread again and again. With
                    // graces of 5 s and 2 s, SIGTERM goes out after about 5 s and SIGKILL after
                    // about 7 s.
                    entry.deadline = Clock::time_point::max();
                } else {
                    entry.child->send_signal(SIGTERM);
                    entry.terminating = true;
                    entry.deadline = deadline_after(entry.terminate_grace);
                }
            }
            still.push_back(std::move(entry));
        }
        retiring.swap(still);
    }

    // Sleeps until a request arrives, a child ends or the next deadline passes.
    void wait_for_change(const std::vector<Retiring>& retiring) {
        // The wake descriptor must stay first, as watched[0] is tested below.
        std::vector<pollfd> watched{{wake_.get(), POLLIN, 0}};
        auto until = Clock::now() + std::chrono::hours(1);
        for (const auto& entry : retiring) {
            until = std::min(until, entry.deadline);
            if (entry.child->exit_descriptor() >= 0)
                watched.push_back({entry.child->exit_descriptor(), POLLIN, 0});
            else
                until = std::min(until, Clock::now() + POLL_STEP_WITHOUT_PIDFD);
        }
        if (poll_until(watched.data(), watched.size(), until) > 0 && (watched[0].revents & POLLIN) != 0) {
            // Reading resets the counter, so many wakes cost one round and the next poll can
            // sleep. Requests are queued before the write, so the round that follows finds them.
            std::uint64_t count = 0;
            ssize_t ignored = ::read(wake_.get(), &count, sizeof count);
            (void)ignored;
        }
    }

    const pid_t owner_;
    UniqueFd wake_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Task*> tasks_;
    std::vector<Retiring> incoming_;
    std::size_t outstanding_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

std::atomic<ProcessKeeper*> current_keeper{nullptr};
std::atomic<bool> process_ending{false};

// Ends the keeper with the process's static objects.
struct KeeperOwner {
    ~KeeperOwner() {
        // Set before the keeper is taken away, so that a later keeper() call does not start a new
        // one.
        process_ending.store(true);
        ProcessKeeper* keeper = current_keeper.exchange(nullptr);
        // In a forked child the inherited keeper is left alone, since its destructor would join a
        // thread that does not exist there.
        if (keeper != nullptr && keeper->owner() == ::getpid()) delete keeper;
    }
} keeper_owner;

// This process's keeper, started on first use; none while the process ends.
ProcessKeeper* keeper() {
    if (process_ending.load()) return nullptr;
    ProcessKeeper* seen = current_keeper.load();
    if (seen != nullptr && seen->owner() == ::getpid()) return seen;
    // None yet, or one inherited through a plain fork, whose thread did not come along: that one
    // is left untouched (a thread that is not here may hold its locks).
    auto fresh = std::make_unique<ProcessKeeper>();
    if (current_keeper.compare_exchange_strong(seen, fresh.get())) return fresh.release();
    return seen;  // another thread was quicker; ours stops again
}

}  // namespace

void run_on_keeper_thread(const std::function<void()>& fork_step) {
    if (ProcessKeeper* k = keeper())
        k->run(fork_step);
    else
        fork_step();
}

}  // namespace tindrel::core::internal

namespace tindrel::core {

void stop_in_background(std::shared_ptr<ChildProcess> child, std::chrono::milliseconds exit_grace,
                        std::chrono::milliseconds terminate_grace) {
    if (!child) return;
    if (internal::ProcessKeeper* k = internal::keeper()) {
        k->retire(std::move(child), exit_grace, terminate_grace);
    } else {
        child->kill();
    }
}

bool wait_for_background_stops(std::chrono::milliseconds timeout) {
    // Reads the pointer instead of calling keeper(), so waiting never starts a thread. A keeper
    // inherited through a fork counts as idle, and its mutex is not touched.
    internal::ProcessKeeper* k = internal::current_keeper.load();
    return k == nullptr || k->owner() != ::getpid() || k->wait_idle(timeout);
}

}  // namespace tindrel::core
