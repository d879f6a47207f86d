/*
 * Admits live batches so that each device has at most one in progress and the rest wait their
 * turn. An offered envelope is refused, made active, or appended to its device's queue; the caller
 * starts whatever comes back in the dispatch field. Reporting that envelope as complete promotes
 * the next waiting one, which the caller must start in turn. A device has a pending entry only
 * while it also has an active one, and that entry is never left empty; offering, completing and
 * idleness all rely on this.
 */
#include "audio/live_batch_scheduler.h"

#include <algorithm>
#include <stdexcept>

#include "core/text.h"

namespace tindrel::audio {

namespace {

// A linear search that keeps the lists in insertion order; it returns end() for an absent device,
// and a const list yields a const iterator.
template <typename List>
auto find_device(List& list, const LiveDeviceKey& key) {
    return std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == key; });
}

}  // namespace

std::string_view to_text(ScheduleReason reason) {
    switch (reason) {
        case ScheduleReason::dispatched:
            return "dispatched";
        case ScheduleReason::queued:
            return "queued";
        case ScheduleReason::duplicate:
            return "duplicate";
        case ScheduleReason::stale_session:
            return "stale_session";
        case ScheduleReason::queue_full:
            return "queue_full";
    }
    return "dispatched";
}

BoundedLiveBatchScheduler::BoundedLiveBatchScheduler(std::string_view session_id,
                                                     std::optional<int> max_pending_per_device)
    : session_id_(core::strip_blanks(session_id)), max_pending_per_device_(max_pending_per_device) {
    if (session_id_.empty()) throw std::invalid_argument("Live scheduler session id cannot be empty.");
    // Zero is allowed: nothing may wait, so a batch offered while its device is busy is refused as
    // queue_full.
    if (max_pending_per_device_ && *max_pending_per_device_ < 0) {
        throw std::invalid_argument("max_pending_per_device cannot be negative.");
    }
}

std::size_t BoundedLiveBatchScheduler::pending_count() const {
    std::size_t count = 0;
    for (const auto& [key, queue] : pending_) count += queue.size();
    return count;
}

std::size_t BoundedLiveBatchScheduler::queue_length(const LiveDeviceKey& key) const {
    const auto found = find_device(pending_, key);
    return found == pending_.end() ? 0 : found->second.size();
}

LiveScheduleResult BoundedLiveBatchScheduler::offer(const LiveBatchEnvelope& envelope) {
    const LiveDeviceKey key = envelope.device_key();
    const auto refused = [&](ScheduleReason reason) {
        return LiveScheduleResult{.accepted = false,
                                  .reason = reason,
                                  .envelope = envelope,
                                  .dispatch = std::nullopt,
                                  .pending_for_device = queue_length(key)};
    };
    // Tested before the sequence is recorded, so a stale envelope never marks a number as seen.
    if (envelope.session_id != session_id_) return refused(ScheduleReason::stale_session);
    // Recorded before the outcome is known: a batch refused as overload stays refused.
    if (!seen_.emplace(key, envelope.sequence).second) return refused(ScheduleReason::duplicate);

    if (find_device(active_, key) == active_.end()) {
        active_.emplace_back(key, envelope);
        return LiveScheduleResult{.accepted = true,
                                  .reason = ScheduleReason::dispatched,
                                  .envelope = envelope,
                                  .dispatch = envelope,
                                  .pending_for_device = 0};
    }
    // With a bound of 2, batch 1 is active, 2 and 3 wait and 4 is refused. After 1 completes, 2 is
    // active and one place is free: 5 would be queued, but 4 offered again is a duplicate.
    if (max_pending_per_device_ && queue_length(key) >= static_cast<std::size_t>(*max_pending_per_device_)) {
        return refused(ScheduleReason::queue_full);
    }
    auto queue = find_device(pending_, key);
    if (queue == pending_.end())
        queue = pending_.emplace(pending_.end(), key, std::deque<LiveBatchEnvelope>{});
    queue->second.push_back(envelope);
    return LiveScheduleResult{.accepted = true,
                              .reason = ScheduleReason::queued,
                              .envelope = envelope,
                              .dispatch = std::nullopt,
                              .pending_for_device = queue->second.size()};
}

std::optional<LiveBatchEnvelope> BoundedLiveBatchScheduler::complete(const LiveBatchEnvelope& envelope) {
    const LiveDeviceKey key = envelope.device_key();
    const auto active = find_device(active_, key);
    // Checked before any change, so a late completion after cancel_all() throws and leaves the
    // state as it was.
    if (active == active_.end() || active->second != envelope) {
        throw std::runtime_error("Only the active live batch can be completed.");
    }
    const auto queue = find_device(pending_, key);
    if (queue == pending_.end()) {
        active_.erase(active);
        return std::nullopt;
    }
    // Overwriting the active slot keeps the device's place in the list; a device that runs dry is
    // erased and later rejoins at the end.
    active->second = std::move(queue->second.front());
    queue->second.pop_front();
    // An empty queue left here would keep is_idle() false and make the next completion read the
    // front of an empty deque.
    if (queue->second.empty()) pending_.erase(queue);
    return active->second;
}

std::vector<LiveBatchEnvelope> BoundedLiveBatchScheduler::cancel_all() {
    std::vector<LiveBatchEnvelope> cancelled;
    // Both counts are taken before the lists are emptied.
    cancelled.reserve(active_count() + pending_count());
    for (auto& [key, envelope] : active_) cancelled.push_back(std::move(envelope));
    for (auto& [key, queue] : pending_) {
        for (auto& envelope : queue) cancelled.push_back(std::move(envelope));
    }
    active_.clear();
    pending_.clear();
    return cancelled;
}

}  // namespace tindrel::audio
