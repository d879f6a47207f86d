#pragma once

// The answer to come of one job of the transcription service: its decoded result or its error,
// and callbacks that run when it has come.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tindrel::recognition {

namespace detail {
// Runs one completion callback; what it throws is logged, never passed on.
void run_completion_callback(const std::function<void()>& callback) noexcept;
}  // namespace detail

template <typename T>
class TranscriptionPromise;

template <typename T>
class TranscriptionFuture {
public:
    using Callback = std::function<void(const TranscriptionFuture&)>;

    // A future without a job (valid() is false); only assignment makes it useful.
    TranscriptionFuture() = default;

    bool valid() const { return state_ != nullptr; }
    // True once the result or the error has come.
    bool done() const {
        std::lock_guard lock(state().mutex);
        return state().done;
    }
    void wait() const {
        std::unique_lock lock(state().mutex);
        state().changed.wait(lock, [this] { return state().done; });
    }
    // True when the result or the error came within the time-out.
    bool wait_for(std::chrono::milliseconds timeout) const {
        std::unique_lock lock(state().mutex);
        return state().changed.wait_for(lock, timeout, [this] { return state().done; });
    }
    // Waits; the result, or raises the job's error.
    const T& get() const& {
        wait();
        if (state().error) std::rethrow_exception(state().error);
        return *state().value;
    }
    // A copy for a future about to go (`service.submit(...).get()`), which may hold the last
    // reference to the result.
    T get() const&& { return static_cast<const TranscriptionFuture&>(*this).get(); }
    // The error once it has come; null while waiting and after a result.
    std::exception_ptr error() const {
        std::lock_guard lock(state().mutex);
        return state().error;
    }

    // Runs `callback` once the job has ended: on the thread that ends it (a thread of the
    // service's pool), or at once on this thread when it has ended already. Callbacks must not
    // touch the window or the store.
    void add_done_callback(Callback callback) const {
        {
            std::lock_guard lock(state().mutex);
            if (!state().done) {
                state().callbacks.push_back(std::move(callback));
                return;
            }
        }
        const TranscriptionFuture self = *this;
        detail::run_completion_callback([&] { callback(self); });
    }

private:
    friend class TranscriptionPromise<T>;

    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
        std::vector<Callback> callbacks;
    };

    State& state() const {
        if (!state_) throw std::logic_error("a transcription future without a job");
        return *state_;
    }

    // The first outcome counts; the callbacks run after the waiters are woken, in the order given.
    void settle(std::optional<T> value, std::exception_ptr error) const {
        std::vector<Callback> callbacks;
        {
            std::lock_guard lock(state().mutex);
            if (state().done) return;
            state().value = std::move(value);
            state().error = std::move(error);
            state().done = true;
            callbacks.swap(state().callbacks);
        }
        state().changed.notify_all();
        for (const Callback& callback : callbacks) detail::run_completion_callback([&] { callback(*this); });
    }

    std::shared_ptr<State> state_;
};

// The service's side of a future: the first outcome set counts, later ones are dropped.
template <typename T>
class TranscriptionPromise {
public:
    TranscriptionPromise() { future_.state_ = std::make_shared<typename TranscriptionFuture<T>::State>(); }

    const TranscriptionFuture<T>& future() const { return future_; }
    void set_value(T value) const { future_.settle(std::move(value), nullptr); }
    void set_error(std::exception_ptr error) const { future_.settle(std::nullopt, std::move(error)); }

private:
    TranscriptionFuture<T> future_;
};

}  // namespace tindrel::recognition
