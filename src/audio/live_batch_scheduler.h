#pragma once

// Which live batch may be processed now: per device one batch at a time, the others waiting in
// order up to a bound. Window thread only: no lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/live_session.h"

namespace tindrel::audio {

enum class ScheduleReason { dispatched, queued, duplicate, stale_session, queue_full };

// "dispatched", "queued", "duplicate", "stale_session", "queue_full".
std::string_view to_text(ScheduleReason reason);

struct LiveScheduleResult {
    bool accepted = false;
    ScheduleReason reason = ScheduleReason::dispatched;
    LiveBatchEnvelope envelope{};                 // the one offered
    std::optional<LiveBatchEnvelope> dispatch{};  // the one to start now
    std::size_t pending_for_device = 0;           // the device's waiting queue after the offer
    bool operator==(const LiveScheduleResult&) const = default;
};

class BoundedLiveBatchScheduler {
public:
    // The id is stripped of blanks and must keep something; an absent bound means none. Both
    // refusals are std::invalid_argument.
    explicit BoundedLiveBatchScheduler(std::string_view session_id,
                                       std::optional<int> max_pending_per_device = 2);

    const std::string& session_id() const { return session_id_; }
    std::optional<int> max_pending_per_device() const { return max_pending_per_device_; }

    std::size_t active_count() const { return active_.size(); }
    std::size_t pending_count() const;
    bool is_idle() const { return active_.empty() && pending_.empty(); }

    // Refuses an envelope of another session, one seen before (whatever became of it) and one
    // whose device's queue is full; otherwise dispatches it or queues it.
    LiveScheduleResult offer(const LiveBatchEnvelope& envelope);
    // Ends the device's active envelope (it must be equal to it in every field, else
    // std::runtime_error and nothing changes) and returns the next one, now active, if any.
    std::optional<LiveBatchEnvelope> complete(const LiveBatchEnvelope& envelope);
    // Every active envelope, then every waiting one device by device in queue order; afterwards
    // nothing is active or waiting. Seen envelopes stay seen.
    std::vector<LiveBatchEnvelope> cancel_all();

private:
    // Devices in the order they first got an entry, so cancel_all() reports in a stable order.
    using ActiveList = std::vector<std::pair<LiveDeviceKey, LiveBatchEnvelope>>;
    using PendingList = std::vector<std::pair<LiveDeviceKey, std::deque<LiveBatchEnvelope>>>;

    std::size_t queue_length(const LiveDeviceKey& key) const;

    std::string session_id_;
    std::optional<int> max_pending_per_device_;
    ActiveList active_{};
    PendingList pending_{};
    std::set<std::pair<LiveDeviceKey, std::int64_t>> seen_{};
};

}  // namespace tindrel::audio
