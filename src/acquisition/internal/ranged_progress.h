#pragma once

// What a ranged download has done so far, shared by the calling thread and the chunk threads
// under one lock (the tracker lock): the completed chunks, the bytes of each unfinished chunk that
// have arrived and that are on disk, the retry count, and the progress emissions made from them.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "acquisition/ranged_download.h"

namespace tindrel::acquisition::internal {

inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{250};

class RangeTracker {
public:
    using Clock = std::chrono::steady_clock;

    // `started` is when the download call began; speeds count only what was done since then.
    // `partial_at_start` holds the bytes already on disk of chunks that are not complete.
    RangeTracker(RangeProgress callback, std::int64_t total_size, std::int64_t chunk_size,
                 const std::vector<std::int64_t>& completed_at_start,
                 const std::map<std::int64_t, std::int64_t>& partial_at_start, Clock::time_point started);

    // What was on disk when the call began: completed chunks and the written part of cut-off ones.
    std::int64_t resumed_bytes() const { return resumed_bytes_; }
    // Bytes that arrived during this call, all chunks together.
    std::int64_t arrived_bytes() const;

    // The bytes of the chunk on disk, from its start: where its next request begins.
    std::int64_t written(std::int64_t index) const;
    // The chunk holds `held` bytes from its start, some perhaps not written yet; emits progress
    // unless one went out lately.
    void bytes_arrived(std::int64_t index, std::int64_t held);
    // The chunk's first `written` bytes are on disk.
    void bytes_written(std::int64_t index, std::int64_t written);
    void chunk_completed(std::int64_t index);
    void set_retry_count(int retry_count);

    std::vector<std::int64_t> completed() const;      // ascending
    std::vector<std::int64_t> not_completed() const;  // ascending
    // The written bytes of every unfinished chunk that has some.
    std::map<std::int64_t, std::int64_t> partial_chunks() const;

    // Calls the callback with the current figures; unless forced, only when the last emission is
    // at least PROGRESS_INTERVAL old.
    void emit(bool forced);

private:
    void emit_locked(bool forced);
    std::vector<std::int64_t> indexes_locked(bool complete) const;
    std::int64_t chunk_length(std::size_t index) const;

    const RangeProgress callback_;
    const std::int64_t total_size_;
    const std::int64_t chunk_size_;
    const Clock::time_point started_;
    std::int64_t resumed_bytes_ = 0;
    // Bytes of each chunk on disk when the call began.
    std::vector<std::int64_t> at_start_;

    mutable std::mutex mutex_;
    std::vector<bool> completed_;
    std::vector<std::int64_t> held_;     // arrived, from the chunk's start
    std::vector<std::int64_t> written_;  // on disk, from the chunk's start
    int retry_count_ = 0;
    std::optional<Clock::time_point> last_emission_;
};

}  // namespace tindrel::acquisition::internal
