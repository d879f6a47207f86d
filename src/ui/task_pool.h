#pragma once

// The window's thread pools (summaries, cloud calls, runtime installation) and the handle the
// window keeps of one piece of background work. Work hands its outcome back by emitting a hub
// signal; the handle only tells whether it has run and lets the window cancel it before it starts.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tindrel::ui {

// The window's view of one piece of background work (a pool task, a service's job).
class BackgroundTask {
public:
    virtual ~BackgroundTask() = default;
    // True when the work will never run: it had not started yet (or was cancelled before).
    virtual bool cancel() = 0;
    virtual bool cancelled() const = 0;
    // Ran to its end (whatever the outcome) or was cancelled.
    virtual bool done() const = 0;
};

// A fixed number of named threads, started as work arrives, taking work in submission order.
// Work that throws is logged; the thread goes on with the next.
class TaskPool {
public:
    // Threads are named thread_name_prefix + "_" + their number from 0.
    TaskPool(std::string thread_name_prefix, int thread_count);
    // Cancels the work not yet started and waits for the running work to end.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Throws std::runtime_error once the pool is shut down.
    std::shared_ptr<BackgroundTask> submit(std::function<void()> work);
    // Returns at once: no work is taken any more, work not yet started is cancelled when
    // `cancel_pending`, else still run; running work goes on to its end.
    void shutdown(bool cancel_pending);

    const std::string& thread_name_prefix() const { return thread_name_prefix_; }
    int thread_count() const { return thread_count_; }
    // No work waits and none runs.
    bool idle() const;
    // Threads started so far.
    int started_threads() const;

private:
    class Task;
    void run_thread(const std::stop_token& stop);

    const std::string thread_name_prefix_;
    const int thread_count_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::shared_ptr<Task>> queue_;
    int idle_threads_ = 0;
    int running_tasks_ = 0;
    bool shut_down_ = false;
    std::vector<std::jthread> threads_;
};

}  // namespace tindrel::ui
