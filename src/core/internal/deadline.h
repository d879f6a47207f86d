#pragma once

// Deadlines and waits on descriptors that no time-out, however long, can overflow.

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <optional>

namespace tindrel::core::internal {

using Clock = std::chrono::steady_clock;

// Now plus the time-out, saturated: a very long time-out (milliseconds::max()) waits "forever"
// instead of overflowing into the past; none or a negative one is now.
Clock::time_point deadline_after(std::chrono::milliseconds timeout);

// Polls `fds` until one of them is ready or the deadline passes (without one, for ever), in steps
// of at most an hour and again after a signal. Returns what poll() does: above 0 when ready, 0 once
// the deadline has passed, below 0 when poll() failed (errno tells why).
int poll_until(pollfd* fds, std::size_t count, std::optional<Clock::time_point> deadline);

}  // namespace tindrel::core::internal
