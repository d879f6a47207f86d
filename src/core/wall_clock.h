#pragma once

#include <chrono>

namespace tindrel::core {

// Seconds since the Unix epoch, as every conversation position is stamped.
inline double wall_clock_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace tindrel::core
