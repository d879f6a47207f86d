#include "acquisition/internal/ranged_progress.h"

#include <algorithm>

namespace tindrel::acquisition::internal {

RangeTracker::RangeTracker(RangeProgress callback, std::int64_t total_size, std::int64_t chunk_size,
                           const std::vector<std::int64_t>& completed_at_start, Clock::time_point started)
    : callback_(std::move(callback)), total_size_(total_size), chunk_size_(chunk_size), started_(started) {
    const auto chunks = static_cast<std::size_t>(chunk_count(total_size, chunk_size));
    completed_at_start_.assign(chunks, false);
    completed_.assign(chunks, false);
    in_flight_.assign(chunks, 0);
    for (const std::int64_t index : completed_at_start) {
        completed_at_start_[static_cast<std::size_t>(index)] = true;
        completed_[static_cast<std::size_t>(index)] = true;
        resumed_bytes_ += chunk_range(index, total_size, chunk_size).length();
    }
}

void RangeTracker::chunk_started(std::int64_t index) {
    std::lock_guard lock(mutex_);
    in_flight_[static_cast<std::size_t>(index)] = 0;
}

void RangeTracker::piece_written(std::int64_t index, std::int64_t written) {
    std::lock_guard lock(mutex_);
    in_flight_[static_cast<std::size_t>(index)] = written;
    emit_locked(false);
}

void RangeTracker::chunk_completed(std::int64_t index) {
    std::lock_guard lock(mutex_);
    completed_[static_cast<std::size_t>(index)] = true;
    in_flight_[static_cast<std::size_t>(index)] = 0;
}

void RangeTracker::set_retry_count(int retry_count) {
    std::lock_guard lock(mutex_);
    retry_count_ = retry_count;
}

std::vector<std::int64_t> RangeTracker::completed() const {
    std::lock_guard lock(mutex_);
    return indexes_locked(true);
}

std::vector<std::int64_t> RangeTracker::not_completed() const {
    std::lock_guard lock(mutex_);
    return indexes_locked(false);
}

std::vector<std::int64_t> RangeTracker::indexes_locked(bool complete) const {
    std::vector<std::int64_t> indexes;
    for (std::size_t i = 0; i < completed_.size(); ++i) {
        if (completed_[i] == complete) indexes.push_back(static_cast<std::int64_t>(i));
    }
    return indexes;
}

void RangeTracker::emit(bool forced) {
    std::lock_guard lock(mutex_);
    emit_locked(forced);
}

void RangeTracker::emit_locked(bool forced) {
    if (!callback_) return;
    const Clock::time_point now = Clock::now();
    if (!forced && last_emission_ && now - *last_emission_ < PROGRESS_INTERVAL) return;

    const double elapsed = std::max(0.001, std::chrono::duration<double>(now - started_).count());
    std::int64_t done = 0;
    for (std::size_t i = 0; i < completed_.size(); ++i) {
        if (!completed_[i]) {
            done += in_flight_[i];
        } else if (!completed_at_start_[i]) {
            done += chunk_range(static_cast<std::int64_t>(i), total_size_, chunk_size_).length();
        }
    }
    std::optional<double> speed;
    std::optional<double> eta;
    const std::int64_t downloaded = std::min(total_size_, resumed_bytes_ + done);
    if (done > 0) {
        speed = static_cast<double>(done) / elapsed;
        eta = std::max(0.0, static_cast<double>(total_size_ - downloaded) / *speed);
    }
    callback_(downloaded, total_size_, speed, eta, retry_count_, resumed_bytes_);
    last_emission_ = now;
}

}  // namespace tindrel::acquisition::internal
