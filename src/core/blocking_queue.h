#pragma once

// A thread-safe first-in first-out queue: any number of threads push, and a consumer takes
// without waiting (a window's timer draining it) or waits up to a time-out.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace tindrel::core {

template <typename T>
class BlockingQueue {
public:
    void push(T item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        changed_.notify_one();
    }

    // The oldest item, without waiting; absent when the queue is empty.
    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        return take_locked();
    }

    // The oldest item, waiting up to `timeout` for one.
    std::optional<T> pop_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [this] { return !items_.empty(); });
        return take_locked();
    }

    // Every item now queued, oldest first, without waiting.
    std::vector<T> drain() {
        std::deque<T> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(items_);
        }
        return std::vector<T>(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    }

private:
    std::optional<T> take_locked() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> items_;
};

}  // namespace tindrel::core
