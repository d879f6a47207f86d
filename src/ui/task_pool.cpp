/*
 * Runs submitted work on a few threads that share one queue under one mutex. submit() queues a
 * task and starts a thread when the idle ones are too few; run_thread() takes tasks from the front
 * and runs them with the mutex released. Each task holds its own atomic stage, so a handle can
 * cancel or query it without the pool's lock.
 */
#include "ui/task_pool.h"

#include <atomic>
#include <stdexcept>
#include <utility>

#include "core/logging.h"

namespace tindrel::ui {

namespace {

// A task goes from waiting to running to finished, or from waiting to cancelled, and never back.
enum class TaskStage { waiting, running, finished, cancelled };

}  // namespace

class TaskPool::Task final : public BackgroundTask {
public:
    explicit Task(std::function<void()> work) : work_(std::move(work)) {}

    bool cancel() override {
        TaskStage expected = TaskStage::waiting;
        // A failed exchange writes the actual stage into `expected`, so a second cancel() also
        // returns true, while a running or finished task gives false. The cancelled task may stay
        // queued until a thread discards it.
        return stage_.compare_exchange_strong(expected, TaskStage::cancelled) ||
               expected == TaskStage::cancelled;
    }
    bool cancelled() const override { return stage_ == TaskStage::cancelled; }
    bool done() const override {
        const TaskStage stage = stage_;
        return stage == TaskStage::finished || stage == TaskStage::cancelled;
    }

    // False when the task was cancelled before it could start.
    bool run(const std::string& pool_name) {
        TaskStage expected = TaskStage::waiting;
        if (!stage_.compare_exchange_strong(expected, TaskStage::running)) return false;
        try {
            work_();
        } catch (...) {
            core::log_quietly(spdlog::level::err, "background task of pool " + pool_name + " failed\n" +
                                                      core::exception_trace(std::current_exception()));
        }
        // Releases what the work captured before done() can turn true.
        work_ = nullptr;
        stage_ = TaskStage::finished;
        return true;
    }

private:
    std::function<void()> work_;
    std::atomic<TaskStage> stage_{TaskStage::waiting};
};

TaskPool::TaskPool(std::string thread_name_prefix, int thread_count)
    : thread_name_prefix_(std::move(thread_name_prefix)),
      thread_count_(thread_count < 1 ? 1 : thread_count) {}

TaskPool::~TaskPool() {
    shutdown(true);
    for (auto& thread : threads_) thread.request_stop();
    threads_.clear();  // joins
}

std::shared_ptr<BackgroundTask> TaskPool::submit(std::function<void()> work) {
    auto task = std::make_shared<Task>(std::move(work));
    std::lock_guard lock(mutex_);
    if (shut_down_)
        throw std::runtime_error("cannot submit work to the shut-down pool " + thread_name_prefix_);
    queue_.push_back(task);
    // Every waiting piece of work needs an idle thread to take it.
    if (static_cast<int>(queue_.size()) > idle_threads_ &&
        static_cast<int>(threads_.size()) < thread_count_) {
        const std::string name = thread_name_prefix_ + "_" + std::to_string(threads_.size());
        threads_.emplace_back(
            core::logged_thread(name, [this](const std::stop_token& stop) { run_thread(stop); }));
    }
    wake_.notify_one();
    return task;
}

void TaskPool::shutdown(bool cancel_pending) {
    // Declared outside the locked block, so tasks are cancelled and let go without the mutex held.
    std::deque<std::shared_ptr<Task>> dropped;
    {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        if (cancel_pending) dropped.swap(queue_);
    }
    for (const auto& task : dropped) task->cancel();
    wake_.notify_all();
}

bool TaskPool::idle() const {
    std::lock_guard lock(mutex_);
    return queue_.empty() && running_tasks_ == 0;
}

int TaskPool::started_threads() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(threads_.size());
}

void TaskPool::run_thread(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_threads_;
        const bool has_work = wake_.wait(lock, stop, [this] { return !queue_.empty() || shut_down_; });
        --idle_threads_;
        if (!has_work || queue_.empty()) return;  // stopped, or shut down with nothing left to run
        std::shared_ptr<Task> task = std::move(queue_.front());
        queue_.pop_front();
        // Counted under the same lock as the removal from the queue, so idle() cannot see the task
        // in neither place.
        ++running_tasks_;
        lock.unlock();
        task->run(thread_name_prefix_);
        // Drops the pool's reference before locking again, so a task destroyed here does not hold
        // up the queue.
        task.reset();
        lock.lock();
        --running_tasks_;
    }
}

}  // namespace tindrel::ui
