#pragma once

// One cancel event of the transcription service: the cancellation of one job of its pool. It can
// be set before the job has been submitted (the cancellation then follows the job at once), and
// it never keeps the pool alive.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/worker/worker_pool.h"

namespace tindrel::recognition::internal {

class ServiceCancelEvent {
public:
    explicit ServiceCancelEvent(std::weak_ptr<core::worker::WorkerPool> pool);

    // The pool's job this event cancels; cancels it at once when the event was set already.
    void bind(std::uint64_t job);
    // Asks the pool to cancel the job (a waiting job is dropped, a running one sees its cancel
    // flag). False when the pool is gone; never raises.
    bool set() noexcept;

private:
    bool cancel_locked() noexcept;

    std::mutex mutex_;
    std::weak_ptr<core::worker::WorkerPool> pool_;
    std::optional<std::uint64_t> job_;
    bool set_ = false;
};

}  // namespace tindrel::recognition::internal
