/*
 * Lets threads wait for a flag that goes up once, guarded by a mutex and announced through a
 * condition variable.
 */
#include "audio/internal/one_shot_event.h"

#include <algorithm>

namespace tindrel::audio {

void OneShotEvent::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

bool OneShotEvent::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool OneShotEvent::wait_for(std::chrono::duration<double> timeout) const {
    std::unique_lock lock(mutex_);
    // Written negated so that NaN, like zero or a negative limit, answers at once.
    if (!(timeout.count() > 0)) return set_;
    // The bound keeps the conversion to nanoseconds from overflowing.
    const auto bounded = std::min(timeout, std::chrono::duration<double>(std::chrono::hours(1)));
    return changed_.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(bounded),
                             [this] { return set_; });
}

}  // namespace tindrel::audio
