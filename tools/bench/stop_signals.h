#pragma once

// A benchmark stopped from outside (SIGINT, SIGTERM, SIGHUP) ends as it ends when it is done: its
// services stop their workers, whose temporary folders then go, and its own files are removed.
// By default such a signal would end the process at once, and every folder it made for its
// workers would stay behind until some later start swept it.
//
// Make one StopSignals first thing, before any thread starts (the signals are blocked in the
// threads to come and waited for by a thread of its own). When a signal comes, the actions given
// to on_stop run on that thread, newest first (stopping a service by force makes its jobs fail,
// so the benchmark's own thread unwinds); the benchmark then tells by stopped() that it was
// stopped, cleans up and returns stopped_status(). A second signal ends the process at once.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tindrel::bench {

class StopSignals {
public:
    StopSignals() {
        sigemptyset(&signals_);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals_, signal);
        ::pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        watcher_ = std::thread([this] { watch(); });
    }
    ~StopSignals() {
        closing_ = true;
        ::pthread_kill(watcher_.native_handle(), SIGTERM);
        watcher_.join();
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Adds an action for a stop; one added after the stop runs at once.
    void on_stop(std::function<void()> action) {
        std::unique_lock lock(mutex_);
        if (signal_ != 0) {
            lock.unlock();
            action();
            return;
        }
        actions_.push_back(std::move(action));
    }
    // Drops the actions, for when what they stop is about to go.
    void clear() {
        std::lock_guard lock(mutex_);
        actions_.clear();
    }

    bool stopped() const { return signal_ != 0; }
    // The exit status of a program ended by the signal: 128 and its number.
    int stopped_status() const { return 128 + signal_; }

private:
    void watch() {
        int signal = 0;
        while (::sigwait(&signals_, &signal) != 0) {
        }
        if (closing_) return;
        {
            std::lock_guard lock(mutex_);
            signal_ = signal;
            for (auto action = actions_.rbegin(); action != actions_.rend(); ++action) (*action)();
            actions_.clear();
        }
        // A second signal while the benchmark still cleans up ends it at once.
        while (::sigwait(&signals_, &signal) != 0) {
        }
        if (!closing_) ::_exit(128 + signal);
    }

    sigset_t signals_{};
    std::atomic<bool> closing_{false};
    std::atomic<int> signal_{0};
    std::mutex mutex_;
    std::vector<std::function<void()>> actions_;
    std::thread watcher_;
};

}  // namespace tindrel::bench
