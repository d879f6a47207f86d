#include "recognition/internal/service_pool_shutdown.h"

#include <exception>
#include <string>
#include <utility>

#include "core/daemon_thread.h"
#include "core/logging.h"

namespace tindrel::recognition::internal {

namespace {

void log_failure(const std::string& what) noexcept {
    core::log_quietly(spdlog::level::warn, what + ": " + core::exception_trace(std::current_exception()));
}

}  // namespace

void shutdown_recognition_pool(std::shared_ptr<core::worker::WorkerPool> pool, bool wait, bool force) noexcept {
    if (!pool) return;
    try {
        pool->stop(wait, force);
    } catch (...) {
        log_failure("recognition pool stop failed");
    }
    if (force || wait) return;  // the pool goes with this handle: nothing of it is still at work
    try {
        core::DaemonThread(POOL_SHUTDOWN_THREAD, [pool]() mutable {
            pool->stop(true, false);
            pool.reset();
        });
    } catch (...) {
        // Without the thread the pool goes now, with a forced stop of what still runs.
        log_failure("recognition pool could not be kept until its workers end");
    }
}

}  // namespace tindrel::recognition::internal
