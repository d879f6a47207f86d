#include "core/daemon_thread.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/logging.h"

namespace tindrel::core {

// Shared by the handle and the running body, so either may go first.
struct DaemonThread::State {
    mutable std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread::id id;
};

DaemonThread::DaemonThread(std::string name, std::function<void()> body)
    : name_(std::move(name)), state_(std::make_shared<State>()) {
    // The body is destroyed before the end is announced: a joiner may then free what the body's
    // captures pointed at.
    auto run = std::make_optional(logged_thread(name_, std::move(body)));
    std::lock_guard lock(state_->mutex);
    std::thread thread([state = state_, run = std::move(run)]() mutable {
        (*run)();
        run.reset();
        {
            std::lock_guard done_lock(state->mutex);
            state->done = true;
        }
        state->ended.notify_all();
    });
    state_->id = thread.get_id();
    thread.detach();
}

DaemonThread::~DaemonThread() = default;

bool DaemonThread::join_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->ended.wait_for(lock, timeout, [&] { return state_->done; });
}

void DaemonThread::join() {
    std::unique_lock lock(state_->mutex);
    state_->ended.wait(lock, [&] { return state_->done; });
}

bool DaemonThread::is_alive() const {
    std::lock_guard lock(state_->mutex);
    return !state_->done;
}

bool DaemonThread::is_current_thread() const {
    std::lock_guard lock(state_->mutex);
    return state_->id == std::this_thread::get_id();
}

}  // namespace tindrel::core
