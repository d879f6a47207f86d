/*
 * Counts deliveries under a mutex but runs the callback outside it, so several threads can deliver
 * at once.
 */
#include "audio/internal/batch_callback_gate.h"

#include <utility>

namespace tindrel::audio {

BatchCallbackGate::BatchCallbackGate(BatchCallback callback) : callback_(std::move(callback)) {}

bool BatchCallbackGate::emit(const core::AudioBatch& batch) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        // Counted under the same lock as the closed check: close() either sees this delivery and
        // waits for it, or this call sees the closed gate.
        ++in_flight_;
    }
    // Counted down however the callback ends, before its error travels on.
    struct Landing {
        BatchCallbackGate& gate;
        ~Landing() {
            std::lock_guard lock(gate.mutex_);
            if (--gate.in_flight_ == 0) gate.idle_.notify_all();
        }
    } landing{*this};
    if (callback_) callback_(batch);
    return true;
}

void BatchCallbackGate::close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    idle_.wait(lock, [this] { return in_flight_ == 0; });
}

bool BatchCallbackGate::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace tindrel::audio
