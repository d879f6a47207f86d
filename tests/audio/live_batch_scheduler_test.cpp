/*
 * Drives BoundedLiveBatchScheduler through offer, complete and cancel_all and checks both the
 * returned results and the counts left behind. Batches are scheduled per key of source and device
 * name: the first one offered becomes active, later ones wait up to a bound, and completing the
 * active one hands back the next. Envelopes are rebuilt from their sequence number wherever they
 * are needed, which works because the scheduler compares them by value. Each test owns its
 * scheduler, and the order of calls within a test matters, since every offer builds on the state
 * left by earlier ones.
 */
#include "audio/live_batch_scheduler.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tindrel::audio {
namespace {

using core::Source;

// The default session of envelope() and the id of most schedulers here; they must match, or an
// offer is refused as stale.
constexpr const char* ID = "live-1";

// Equal arguments give equal envelopes, so a test can complete a batch by building it again. The
// times follow from the sequence: number 3 runs from 3.0 to 4.0 and is captured at 103.0.
LiveBatchEnvelope envelope(std::int64_t sequence, std::optional<std::string> device = "Mic",
                           Source source = Source::self, std::string session_id = ID) {
    return LiveBatchEnvelope{
        .session_id = std::move(session_id),
        .sequence = sequence,
        .batch = core::AudioBatch{.source = source,
                                  .started_at = static_cast<double>(sequence),
                                  .ended_at = sequence + 1.0,
                                  .sample_rate = 16000,
                                  .pcm_bytes = {0, 0},
                                  .device_name = std::move(device)},
        .captured_at = 100.0 + static_cast<double>(sequence),
    };
}

// Returns the message of the runtime_error that the call throws. A call that throws nothing yields
// a text that matches no expected message, so the comparison at the caller fails; other exception
// types pass through and fail the test.
std::string expect_runtime_error(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(BoundedLiveBatchScheduler, ConstructorStripsTheIdAndRefusesBadArguments) {
    EXPECT_EQ(BoundedLiveBatchScheduler("  live-1\t").session_id(), "live-1");
    EXPECT_EQ(BoundedLiveBatchScheduler("live-1").max_pending_per_device(), 2);
    // nullopt means no bound at all, unlike 0, which lets nothing wait.
    EXPECT_EQ(BoundedLiveBatchScheduler("live-1", std::nullopt).max_pending_per_device(), std::nullopt);
    const struct {
        const char* id;
        std::optional<int> bound;
        const char* error;
    } bad[] = {
        {"", 2, "Live scheduler session id cannot be empty."},
        {" \n ", 2, "Live scheduler session id cannot be empty."},
        {"live-1", -1, "max_pending_per_device cannot be negative."},
    };
    // The blank id of spaces and a newline gets the same error as the empty one, because it is
    // stripped before the check.
    for (const auto& c : bad) {
        try {
            BoundedLiveBatchScheduler scheduler(c.id, c.bound);
            ADD_FAILURE() << "accepted " << c.id;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

// One device with the bound of 2: what each offer, then each completion, does.
TEST(BoundedLiveBatchScheduler, OneDeviceDispatchesQueuesAndRefusesOverload) {
    BoundedLiveBatchScheduler scheduler(ID);
    // The rows run in order against one scheduler. Number 4 is refused because 2 and 3 fill the
    // queue, but it still counts as seen, so offering it again reports a duplicate rather than a
    // full queue.
    const struct {
        LiveBatchEnvelope offered;
        bool accepted;
        ScheduleReason reason;
        bool dispatched;
        std::size_t pending;
    } offers[] = {
        {envelope(1), true, ScheduleReason::dispatched, true, 0},
        {envelope(2), true, ScheduleReason::queued, false, 1},
        {envelope(3), true, ScheduleReason::queued, false, 2},
        {envelope(4), false, ScheduleReason::queue_full, false, 2},
        {envelope(4), false, ScheduleReason::duplicate, false, 2},
        {envelope(2), false, ScheduleReason::duplicate, false, 2},
        {envelope(5, "Mic", Source::self, "live-0"), false, ScheduleReason::stale_session, false, 2},
        {envelope(5), false, ScheduleReason::queue_full, false, 2},  // the stale one was not seen
    };
    for (const auto& o : offers) {
        SCOPED_TRACE(o.offered.sequence);
        const LiveScheduleResult result = scheduler.offer(o.offered);
        EXPECT_EQ(result.accepted, o.accepted);
        // Compared as text so that a failure prints the reason's name rather than a raw enum
        // value.
        EXPECT_EQ(to_text(result.reason), to_text(o.reason));
        EXPECT_EQ(result.envelope, o.offered);
        EXPECT_EQ(result.dispatch, o.dispatched ? std::optional(o.offered) : std::nullopt);
        // Counts only waiting batches; the active one is not included.
        EXPECT_EQ(result.pending_for_device, o.pending);
    }
    EXPECT_EQ(scheduler.active_count(), 1u);
    EXPECT_EQ(scheduler.pending_count(), 2u);

    // Completing returns the oldest waiting batch, which is active from then on. That is why
    // completing number 1 a second time fails below.
    EXPECT_EQ(scheduler.complete(envelope(1)), envelope(2));
    EXPECT_EQ(scheduler.pending_count(), 1u);
    EXPECT_EQ(expect_runtime_error([&] { scheduler.complete(envelope(1)); }),
              "Only the active live batch can be completed.");
    EXPECT_EQ(scheduler.complete(envelope(2)), envelope(3));
    // Number 3 is active and nothing waits, so 6 is queued behind it. The refused number 4 never
    // comes back.
    EXPECT_EQ(scheduler.offer(envelope(6)).reason, ScheduleReason::queued);
    EXPECT_EQ(scheduler.complete(envelope(3)), envelope(6));
    EXPECT_EQ(scheduler.complete(envelope(6)), std::nullopt);
    EXPECT_TRUE(scheduler.is_idle());
    EXPECT_EQ(scheduler.active_count(), 0u);
    // A device that has run dry accepts work again and dispatches it at once.
    EXPECT_EQ(scheduler.offer(envelope(7)).reason, ScheduleReason::dispatched);
}

TEST(BoundedLiveBatchScheduler, BoundsZeroAndNone) {
    // With a bound of 0 a device holds its active batch and nothing else, so every further offer
    // is refused until that one completes.
    BoundedLiveBatchScheduler strict(ID, 0);
    EXPECT_EQ(strict.offer(envelope(1)).reason, ScheduleReason::dispatched);
    for (std::int64_t s = 2; s < 5; ++s) {
        const auto result = strict.offer(envelope(s));
        EXPECT_EQ(result.reason, ScheduleReason::queue_full);
        EXPECT_EQ(result.pending_for_device, 0u);
    }
    EXPECT_EQ(strict.offer(envelope(1, "Other")).reason, ScheduleReason::dispatched)
        << "another device is not busy";

    BoundedLiveBatchScheduler unbounded(ID, std::nullopt);
    unbounded.offer(envelope(1));
    for (std::int64_t s = 2; s <= 500; ++s) {
        const auto result = unbounded.offer(envelope(s));
        // ASSERT ends the test at the first wrong step instead of repeating the failure for
        // hundreds of sequences.
        ASSERT_EQ(result.reason, ScheduleReason::queued);
        // One of the s batches offered so far is active, so s - 1 wait: 1 after number 2, and 499
        // after number 500.
        ASSERT_EQ(result.pending_for_device, static_cast<std::size_t>(s - 1));
    }
    EXPECT_EQ(unbounded.pending_count(), 499u);
}

TEST(BoundedLiveBatchScheduler, DevicesAreScheduledIndependently) {
    BoundedLiveBatchScheduler scheduler(ID, 1);
    // Same sequence on different keys is no duplicate; unnamed batches of one source share a key.
    EXPECT_EQ(scheduler.offer(envelope(1, "Mic")).reason, ScheduleReason::dispatched);
    EXPECT_EQ(scheduler.offer(envelope(1, "Mic", Source::remote)).reason, ScheduleReason::dispatched);
    EXPECT_EQ(scheduler.offer(envelope(1, std::nullopt)).reason, ScheduleReason::dispatched);
    // An empty name and a missing one give the same key, so sequence 1 has already been seen
    // there.
    EXPECT_EQ(scheduler.offer(envelope(1, "")).reason, ScheduleReason::duplicate);
    EXPECT_EQ(scheduler.offer(envelope(2, "")).reason, ScheduleReason::queued);
    EXPECT_EQ(scheduler.offer(envelope(2, "Mic")).reason, ScheduleReason::queued);
    EXPECT_EQ(scheduler.offer(envelope(3, "Mic")).reason, ScheduleReason::queue_full);
    // Active are self Mic, remote Mic and the unnamed self device. Waiting are number 2 of the
    // unnamed device and number 2 of self Mic; number 3 was refused by the bound of 1.
    EXPECT_EQ(scheduler.active_count(), 3u);
    EXPECT_EQ(scheduler.pending_count(), 2u);
    // Returns nothing although self Mic has a batch waiting: completion only draws from the queue
    // of its own key.
    EXPECT_EQ(scheduler.complete(envelope(1, "Mic", Source::remote)), std::nullopt);
    EXPECT_EQ(scheduler.active_count(), 2u);
    EXPECT_FALSE(scheduler.is_idle());
}

TEST(BoundedLiveBatchScheduler, CompleteNeedsTheActiveEnvelopeInEveryField) {
    BoundedLiveBatchScheduler scheduler(ID);
    scheduler.offer(envelope(1));
    auto later_capture = envelope(1);
    later_capture.captured_at += 0.5;
    auto other_audio = envelope(1);
    other_audio.batch.pcm_bytes = {0, 1};
    // The first two differ from the active envelope in a single field, the third is a sequence
    // never offered, and the last names a device with nothing active.
    const LiveBatchEnvelope others[] = {later_capture, other_audio, envelope(2), envelope(1, "Idle device")};
    for (const auto& other : others) {
        EXPECT_EQ(expect_runtime_error([&] { scheduler.complete(other); }),
                  "Only the active live batch can be completed.");
        // A refused completion must leave the active batch in place, or the real one could not be
        // completed afterwards.
        EXPECT_EQ(scheduler.active_count(), 1u);
    }
    EXPECT_EQ(scheduler.complete(envelope(1)), std::nullopt);
    EXPECT_TRUE(scheduler.is_idle());
}

TEST(BoundedLiveBatchScheduler, CancelAllReturnsActiveThenWaitingAndKeepsTheSeenPairs) {
    // Unbounded, though two waiting batches on A would also fit the default bound of 2.
    BoundedLiveBatchScheduler scheduler(ID, std::nullopt);
    scheduler.offer(envelope(1, "A"));
    scheduler.offer(envelope(2, "A"));
    scheduler.offer(envelope(1, "B"));
    scheduler.offer(envelope(3, "A"));
    scheduler.offer(envelope(2, "B"));
    // The active batch of each device comes first, then the waiting ones, which here follow the
    // order they were offered in.
    const std::vector<LiveBatchEnvelope> expected = {envelope(1, "A"), envelope(1, "B"), envelope(2, "A"),
                                                     envelope(3, "A"), envelope(2, "B")};
    EXPECT_EQ(scheduler.cancel_all(), expected);
    EXPECT_TRUE(scheduler.is_idle());
    EXPECT_EQ(scheduler.pending_count(), 0u);
    EXPECT_TRUE(scheduler.cancel_all().empty());
    // Cancelling empties the queues but not the record of seen sequences, so a cancelled batch
    // cannot be offered again. Number 4 is new to A, and A is free, so it is dispatched.
    EXPECT_EQ(scheduler.offer(envelope(2, "A")).reason, ScheduleReason::duplicate);
    EXPECT_EQ(scheduler.offer(envelope(4, "A")).reason, ScheduleReason::dispatched);
}

}  // namespace
}  // namespace tindrel::audio
