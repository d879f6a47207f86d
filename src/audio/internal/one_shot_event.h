#pragma once

// An event that is set once and never cleared, waited on with a limit from any thread.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tindrel::audio {

class OneShotEvent {
public:
    void set();
    bool is_set() const;
    // Waits up to `timeout` (at most an hour at a time); true when the event is set.
    bool wait_for(std::chrono::duration<double> timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace tindrel::audio
