#pragma once

#include <chrono>

namespace tindrel::core {

// Seconds on the steady clock: for durations only, never for stamps.
inline double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace tindrel::core
