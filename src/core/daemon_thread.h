#pragma once

// A thread that can be joined with a time limit and given up on: it runs detached, and a join
// that times out leaves it running. Its body must own (share) everything it touches, because the
// handle may be gone before the body ends.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tindrel::core {

class DaemonThread {
public:
    // Starts the body at once on a thread named `name` (through logged_thread, so an escaping
    // error is logged and the thread simply ends). Throws std::system_error when no thread can
    // be started.
    DaemonThread(std::string name, std::function<void()> body);
    ~DaemonThread();  // never waits
    DaemonThread(const DaemonThread&) = delete;
    DaemonThread& operator=(const DaemonThread&) = delete;

    const std::string& name() const { return name_; }
    // True once the body has returned (within the limit). The body and what it captured are
    // destroyed before this reports the end.
    bool join_for(std::chrono::milliseconds timeout);
    // Waits without a limit; for owners whose body uses them, at their destruction.
    void join();
    bool is_alive() const;
    // True when called from the thread's own body (a join there would wait for itself).
    bool is_current_thread() const;

private:
    struct State;
    std::string name_;
    std::shared_ptr<State> state_;
};

}  // namespace tindrel::core
