#pragma once

// What a ranged download has done so far, shared by the calling thread and the chunk threads
// under one lock (the tracker lock): the completed chunks, the bytes each running chunk has
// written, the retry count, and the progress emissions made from them.

#include <chrono>
#include <cstdint>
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
    RangeTracker(RangeProgress callback, std::int64_t total_size, std::int64_t chunk_size,
                 const std::vector<std::int64_t>& completed_at_start, Clock::time_point started);

    // The lengths of the chunks that were complete when the call began.
    std::int64_t resumed_bytes() const { return resumed_bytes_; }

    void chunk_started(std::int64_t index);
    // The chunk has written `written` bytes so far; emits progress unless one went out lately.
    void piece_written(std::int64_t index, std::int64_t written);
    void chunk_completed(std::int64_t index);
    void set_retry_count(int retry_count);

    std::vector<std::int64_t> completed() const;      // ascending
    std::vector<std::int64_t> not_completed() const;  // ascending

    // Calls the callback with the current figures; unless forced, only when the last emission is
    // at least PROGRESS_INTERVAL old.
    void emit(bool forced);

private:
    void emit_locked(bool forced);
    std::vector<std::int64_t> indexes_locked(bool complete) const;

    const RangeProgress callback_;
    const std::int64_t total_size_;
    const std::int64_t chunk_size_;
    const Clock::time_point started_;
    std::int64_t resumed_bytes_ = 0;
    std::vector<bool> completed_at_start_;

    mutable std::mutex mutex_;
    std::vector<bool> completed_;
    std::vector<std::int64_t> in_flight_;
    int retry_count_ = 0;
    std::optional<Clock::time_point> last_emission_;
};

}  // namespace tindrel::acquisition::internal
