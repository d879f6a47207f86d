#pragma once

// The shut-down of a recognition worker pool, shared by the services that own one.
//   forced:            jobs that have not started are cancelled, the workers are terminated at
//                      once and killed when still alive a second later (in the background); their
//                      running jobs fail with core::BrokenPoolError. With `wait` it returns once
//                      the pool has let go of them.
//   graceful, waiting: jobs that have not started are cancelled; returns once the running ones
//                      have ended and their workers with them.
//   graceful:          the same without waiting: a thread "transcription-manager-shutdown" keeps
//                      the pool (its event queue, its cancellations) until its last worker has
//                      ended, so running jobs still report and can still be cancelled.
// Never raises. Call it without holding a lock that the pool's job completions take.

#include <memory>

#include "core/worker/worker_pool.h"

namespace tindrel::recognition::internal {

inline constexpr const char* POOL_SHUTDOWN_THREAD = "transcription-manager-shutdown";

void shutdown_recognition_pool(std::shared_ptr<core::worker::WorkerPool> pool, bool wait, bool force) noexcept;

}  // namespace tindrel::recognition::internal
