#pragma once

// How one capture thread is asked to end. A pass that stops a dead or removed worker, and the
// force step of a stop, end it at once. The backend's stop drains instead: the sound server hands
// audio over in chunks (up to about 2 s by default), so what was said right before Stop may still
// be on its way; a draining thread goes on reading until the audio heard up to the moment of the
// request has arrived, for at most CAPTURE_DRAIN_LIMIT_SECONDS, and only then flushes its
// segment. Every platform's reader consults one of these; the platform-neutral frame loop ends a
// drain once a frame reaches the moment of the request (feed_frames).
//
// Safe to use from the capture thread and any stopping thread at once.

#include <chrono>
#include <mutex>
#include <optional>

#include "core/wall_clock.h"

namespace tindrel::audio {

// The longest a drain may take: a little more than the longest hand-over of the server.
inline constexpr double CAPTURE_DRAIN_LIMIT_SECONDS = 2.5;

class CaptureStop {
public:
    using Clock = std::chrono::steady_clock;

    // Ends capture at once; also cuts a drain short.
    void request_now() {
        std::lock_guard lock(mutex_);
        now_ = true;
    }

    // Starts a drain towards the wall-clock moment `heard_until`. Returns false, and changes
    // nothing, when a stop was requested before. A source that has delivered nothing for longer
    // than the drain limit (a suspended sink, a device gone quiet) holds nothing either: it
    // stops at once.
    bool request_drain(double heard_until = core::wall_clock_seconds(),
                       Clock::time_point now = Clock::now()) {
        std::lock_guard lock(mutex_);
        if (now_ || drain_target_) return false;
        if (now - last_progress_ > limit()) {
            now_ = true;
            return true;
        }
        drain_target_ = heard_until;
        drain_deadline_ = now + limit();
        return true;
    }

    // The reader calls this when capture begins and whenever audio arrives.
    void note_progress(Clock::time_point now = Clock::now()) {
        std::lock_guard lock(mutex_);
        last_progress_ = now;
    }

    // Either kind of stop was asked for.
    bool requested() const {
        std::lock_guard lock(mutex_);
        return now_ || drain_target_.has_value();
    }

    // Reading must end now: a stop at once, or a drain whose time is up.
    bool must_end(Clock::time_point now = Clock::now()) const {
        std::lock_guard lock(mutex_);
        return now_ || (drain_deadline_ && now >= *drain_deadline_);
    }

    // The stop at once was asked for (also as the force step after a drain).
    bool ended_at_once() const {
        std::lock_guard lock(mutex_);
        return now_;
    }

    // A drain was asked for, whatever came after it.
    bool drain_requested() const {
        std::lock_guard lock(mutex_);
        return drain_target_.has_value();
    }

    // A frame that ends (by the arrival rule) at `frame_end` completes the drain.
    bool drained_by(double frame_end) const {
        std::lock_guard lock(mutex_);
        return drain_target_ && frame_end >= *drain_target_;
    }

    // Until when a blocking read may wait: absent without a drain (until a stop unblocks it).
    std::optional<Clock::time_point> read_deadline() const {
        std::lock_guard lock(mutex_);
        return drain_deadline_;
    }

    // How long the drain may still take from `now` (zero without one).
    Clock::duration drain_time_left(Clock::time_point now = Clock::now()) const {
        std::lock_guard lock(mutex_);
        if (now_ || !drain_deadline_ || *drain_deadline_ <= now) return Clock::duration::zero();
        return *drain_deadline_ - now;
    }

private:
    static Clock::duration limit() {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(CAPTURE_DRAIN_LIMIT_SECONDS));
    }

    mutable std::mutex mutex_;
    bool now_ = false;
    std::optional<double> drain_target_;
    std::optional<Clock::time_point> drain_deadline_;
    Clock::time_point last_progress_ = Clock::now();
};

}  // namespace tindrel::audio
