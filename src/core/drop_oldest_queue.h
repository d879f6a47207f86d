#pragma once

// A thread-safe first-in first-out queue that holds at most a fixed number of items: a push into
// a full queue drops the oldest item to make room, so the producer never waits and the newest
// items win. Made for a producer that must not block (an audio delivery thread) and a consumer
// that may fall behind.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace tindrel::core {

template <typename T>
class DropOldestQueue {
public:
    // A capacity of 0 would hold nothing: refused with std::invalid_argument.
    explicit DropOldestQueue(std::size_t capacity) : capacity_(capacity) {
        if (capacity_ == 0) throw std::invalid_argument("a drop-oldest queue needs room for one item");
    }

    std::size_t capacity() const { return capacity_; }

    // Adds the item without waiting; true when the oldest item was dropped to make room.
    bool push(T item) {
        bool dropped = false;
        {
            std::lock_guard lock(mutex_);
            if (items_.size() >= capacity_) {
                items_.pop_front();
                dropped = true;
                ++dropped_;
            }
            items_.push_back(std::move(item));
        }
        changed_.notify_one();
        return dropped;
    }

    // The oldest item, waiting up to `timeout` for one; absent when none came.
    std::optional<T> pop_for(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [this] { return !items_.empty() || woken_; });
        woken_ = false;
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    // Ends the current (or the next) wait of pop_for early, without an item when none is queued.
    void wake() {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        changed_.notify_all();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    // How many items were dropped to make room, over the queue's life.
    std::size_t dropped() const {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> items_;
    std::size_t dropped_ = 0;
    bool woken_ = false;
};

}  // namespace tindrel::core
