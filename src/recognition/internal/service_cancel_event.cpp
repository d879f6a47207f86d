/*
 * Delivers one cancel request to one pool job, whichever of the two arrives first. bind and set
 * work under the same mutex, and the later one calls cancel_locked, so neither order loses the
 * request.
 */
#include "recognition/internal/service_cancel_event.h"

#include <utility>

#include "core/logging.h"

namespace tindrel::recognition::internal {

ServiceCancelEvent::ServiceCancelEvent(std::weak_ptr<core::worker::WorkerPool> pool) : pool_(std::move(pool)) {}

void ServiceCancelEvent::bind(std::uint64_t job) {
    std::lock_guard lock(mutex_);
    job_ = job;
    if (set_) cancel_locked();
}

bool ServiceCancelEvent::set() noexcept {
    std::lock_guard lock(mutex_);
    set_ = true;
    // Nothing to cancel yet: the request stays recorded until bind delivers it.
    if (!job_) return !pool_.expired();
    return cancel_locked();
}

// The caller holds mutex_ and has made sure that job_ has a value. The shared pointer keeps the
// pool alive during the call; a failed cancel is logged and still answers true.
bool ServiceCancelEvent::cancel_locked() noexcept {
    const std::shared_ptr<core::worker::WorkerPool> pool = pool_.lock();
    if (!pool) return false;
    try {
        pool->cancel(*job_);  // false once the job has ended: then there is nothing left to stop
    } catch (...) {
        core::log_quietly(spdlog::level::warn,
                          "transcription cancel event could not be set: " +
                              core::exception_trace(std::current_exception()));
    }
    return true;
}

}  // namespace tindrel::recognition::internal
