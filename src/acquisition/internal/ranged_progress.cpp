/*
 * Keeps per-chunk byte counts for a ranged download and turns them into progress figures. The
 * constructor seeds them from what an earlier call left on disk. Chunk threads then report
 * absolute positions within their chunk, not increments, as bytes arrive and are written, and each
 * request reads the written count to know where to begin. One mutex guards the counts that change,
 * and the callback runs while it is held, so a callback must not call back into a method that
 * locks.
 */
#include "acquisition/internal/ranged_progress.h"

#include <algorithm>

namespace tindrel::acquisition::internal {

RangeTracker::RangeTracker(RangeProgress callback, std::int64_t total_size, std::int64_t chunk_size,
                           const std::vector<std::int64_t>& completed_at_start,
                           const std::map<std::int64_t, std::int64_t>& partial_at_start,
                           Clock::time_point started)
    : callback_(std::move(callback)), total_size_(total_size), chunk_size_(chunk_size), started_(started) {
    const auto chunks = static_cast<std::size_t>(chunk_count(total_size, chunk_size));
    at_start_.assign(chunks, 0);
    completed_.assign(chunks, false);
    held_.assign(chunks, 0);
    written_.assign(chunks, 0);
    for (const std::int64_t index : completed_at_start) {
        const auto i = static_cast<std::size_t>(index);
        completed_[i] = true;
        at_start_[i] = chunk_length(i);
    }
    // Runs after the completed list is applied, so an index found in both stays complete and its
    // partial count is dropped.
    for (const auto& [index, bytes] : partial_at_start) {
        const auto i = static_cast<std::size_t>(index);
        if (index < 0 || i >= chunks || completed_[i]) continue;
        // A cut-off chunk is never taken for complete: at least its last byte is fetched again.
        const std::int64_t kept = std::clamp<std::int64_t>(bytes, 0, chunk_length(i) - 1);
        // Equal values make the chunk count as zero new bytes until more arrive.
        at_start_[i] = held_[i] = written_[i] = kept;
    }
    for (const std::int64_t bytes : at_start_) resumed_bytes_ += bytes;
}

// The last chunk may be shorter: with a total of 250 and chunks of 100, chunk 2 has 50.
std::int64_t RangeTracker::chunk_length(std::size_t index) const {
    return chunk_range(static_cast<std::int64_t>(index), total_size_, chunk_size_).length();
}

std::int64_t RangeTracker::arrived_bytes() const {
    std::lock_guard lock(mutex_);
    std::int64_t arrived = 0;
    // A chunk of 100 resumed at 30 adds 70 once completed; one complete from the start adds 0.
    for (std::size_t i = 0; i < completed_.size(); ++i)
        arrived += (completed_[i] ? chunk_length(i) : held_[i]) - at_start_[i];
    return arrived;
}

std::int64_t RangeTracker::written(std::int64_t index) const {
    std::lock_guard lock(mutex_);
    return written_[static_cast<std::size_t>(index)];
}

void RangeTracker::bytes_arrived(std::int64_t index, std::int64_t held) {
    std::lock_guard lock(mutex_);
    held_[static_cast<std::size_t>(index)] = held;
    emit_locked(false);
}

// Lowering the written count leaves the held count as it was, so a rollback must also call
// bytes_arrived, as fetch_rest_of_chunk does.
void RangeTracker::bytes_written(std::int64_t index, std::int64_t written) {
    std::lock_guard lock(mutex_);
    const auto i = static_cast<std::size_t>(index);
    written_[i] = written;
    held_[i] = std::max(held_[i], written);
}

void RangeTracker::chunk_completed(std::int64_t index) {
    std::lock_guard lock(mutex_);
    const auto i = static_cast<std::size_t>(index);
    completed_[i] = true;
    // The sums use the full length of a completed chunk, so these counts are no longer needed.
    held_[i] = written_[i] = 0;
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

// Takes written rather than held bytes, since only those on disk can be resumed.
std::map<std::int64_t, std::int64_t> RangeTracker::partial_chunks() const {
    std::lock_guard lock(mutex_);
    std::map<std::int64_t, std::int64_t> partial;
    for (std::size_t i = 0; i < completed_.size(); ++i)
        if (!completed_[i] && written_[i] > 0) partial[static_cast<std::int64_t>(i)] = written_[i];
    return partial;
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

    // The floor keeps the speed finite when no time has passed.
    const double elapsed = std::max(0.001, std::chrono::duration<double>(now - started_).count());
    std::int64_t done = 0;
    for (std::size_t i = 0; i < completed_.size(); ++i)
        done += (completed_[i] ? chunk_length(i) : held_[i]) - at_start_[i];
    std::optional<double> speed;
    std::optional<double> eta;
    // With a total of 1000, 400 resumed and 200 done in 2 s, this gives 600, a speed of 100 and an
    // eta of 4.
    const std::int64_t downloaded = std::min(total_size_, resumed_bytes_ + done);
    if (done > 0) {
        speed = static_cast<double>(done) / elapsed;
        eta = std::max(0.0, static_cast<double>(total_size_ - downloaded) / *speed);
    }
    callback_(downloaded, total_size_, speed, eta, retry_count_, resumed_bytes_);
    // Set only after the callback returns, so one that throws does not delay the next emission.
    last_emission_ = now;
}

}  // namespace tindrel::acquisition::internal
