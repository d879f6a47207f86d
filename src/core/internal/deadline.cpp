#include "core/internal/deadline.h"

#include <algorithm>
#include <cerrno>

namespace tindrel::core::internal {

namespace {

// poll() takes an int of milliseconds; longer waits go in several steps.
constexpr long long LONGEST_POLL_MS = 3'600'000;

}  // namespace

Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
    const auto now = Clock::now();
    if (timeout <= std::chrono::milliseconds::zero()) return now;
    if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + timeout;
}

int poll_until(pollfd* fds, std::size_t count, std::optional<Clock::time_point> deadline) {
    while (true) {
        long long step = -1;
        if (deadline) {
            // Rounded up, so a wait never wakes just before its deadline only to poll again at once.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            step = std::clamp<long long>(left, 0, LONGEST_POLL_MS);
        }
        const int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(step));
        if (ready > 0) return ready;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return ready;
        }
        if (deadline && Clock::now() >= *deadline) return 0;
    }
}

}  // namespace tindrel::core::internal
