#include "audio/internal/capture_thread.h"

#include <exception>

#include "core/logging.h"

namespace tindrel::audio {

void WorkerStopFlag::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

bool WorkerStopFlag::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool WorkerStopFlag::wait_for(std::chrono::duration<double> timeout) const {
    std::unique_lock lock(mutex_);
    if (!(timeout.count() > 0)) return set_;
    const auto bounded = std::min(timeout, std::chrono::duration<double>(std::chrono::hours(1)));
    return changed_.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(bounded),
                             [this] { return set_; });
}

CaptureThreadState::CaptureThreadState(CaptureDevice device_, BatchCallback on_batch, ActivityCallback on_activity_,
                                       StatusCallback on_status_)
    : device(std::move(device_)),
      gate(std::move(on_batch)),
      on_activity(std::move(on_activity_)),
      on_status(std::move(on_status_)) {}

void CaptureThreadState::report(const std::string& text) const {
    if (!on_status) return;
    try {
        on_status(text);
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, "status callback of " + device.name + " failed: " + error.what());
    } catch (...) {
        core::log_quietly(spdlog::level::err, "status callback of " + device.name + " failed");
    }
}

void CaptureThread::start(const std::string& name, std::function<void()> body) {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    thread_ = std::make_unique<core::DaemonThread>(name, std::move(body));
}

bool CaptureThread::is_alive() const {
    std::lock_guard lock(mutex_);
    return thread_ && thread_->is_alive();
}

bool CaptureThread::join_and_close(std::chrono::milliseconds each_join, const std::function<void()>& force,
                                   BatchCallbackGate& gate) {
    std::unique_ptr<core::DaemonThread> thread;
    {
        std::lock_guard lock(mutex_);
        thread = std::move(thread_);
    }
    bool ended = !thread || thread->join_for(each_join);
    if (force) {
        try {
            force();
        } catch (...) {
        }
    }
    if (!ended) ended = thread->join_for(each_join);
    gate.close();
    return ended;
}

}  // namespace tindrel::audio
