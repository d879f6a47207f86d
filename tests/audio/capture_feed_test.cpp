#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/internal/feed_segmenter.h"

namespace tindrel::audio {
namespace {

// Stands in for the segmenter: closes a segment every third frame, fails on a frame whose first
// byte is 0xEE, and reports each frame's time as its activity.
class CountingSegmenter {
public:
    const SegmenterConfig& config() const { return config_; }

    std::optional<core::AudioBatch> process_frame(PcmView frame, double at) {
        if (!frame.empty() && frame[0] == 0xEE) throw std::invalid_argument("bad frame");
        times.push_back(at);
        core::ActivityUpdate activity;
        activity.updated_at = at;
        last_activity_ = activity;
        if (!open_) open_ = at;
        if (++open_frames_ < 3) return std::nullopt;
        return close(at + 0.03);
    }
    std::optional<core::AudioBatch> flush() {
        if (!open_) return std::nullopt;
        return close(times.back() + 0.03);
    }
    const std::optional<core::ActivityUpdate>& last_activity() const { return last_activity_; }

    std::vector<double> times;

private:
    core::AudioBatch close(double ended_at) {
        core::AudioBatch batch;
        batch.started_at = *open_;
        batch.ended_at = ended_at;
        batch.sample_rate = 16000;
        batch.pcm_bytes.assign(static_cast<std::size_t>(open_frames_), 0);
        open_.reset();
        open_frames_ = 0;
        return batch;
    }

    SegmenterConfig config_;
    std::optional<core::ActivityUpdate> last_activity_;
    std::optional<double> open_;
    int open_frames_ = 0;
};

std::vector<std::uint8_t> frame(std::uint8_t first = 0) {
    std::vector<std::uint8_t> bytes(960, 0);
    bytes[0] = first;
    return bytes;
}

// Heard on time: frame i (from 0) arrives as it ends, `first_start` + (i + 1) frame lengths,
// with nothing after it waiting.
FrameArrival on_time(double first_start, std::size_t i) {
    return {.read_at = first_start + static_cast<double>(i + 1) * 0.03, .buffered_seconds = 0.0};
}

// Yields the frames in turn (heard on time from `start`, unless arrivals are given) and then
// none, counting how often it was asked.
struct ScriptedReader {
    std::vector<std::vector<std::uint8_t>> frames;
    std::size_t asked = 0;
    std::optional<std::string> fail_at_end{};
    double start = 0.0;
    std::vector<FrameArrival> arrivals{};
    FrameReader reader() {
        return [this](std::optional<double>) -> std::optional<CapturedFrame> {
            const std::size_t at = asked++;
            if (at < frames.size())
                return CapturedFrame{frames[at], at < arrivals.size() ? arrivals[at] : on_time(start, at)};
            if (fail_at_end) throw std::runtime_error(*fail_at_end);
            return std::nullopt;
        };
    }
};

struct Delivered {
    std::vector<std::string> events;
    BatchCallbackGate gate{[this](const core::AudioBatch& batch) {
        events.push_back("batch " + std::to_string(batch.started_at) + " x" +
                         std::to_string(batch.pcm_bytes.size()));
    }};
    ActivityCallback activity() {
        return [this](const core::ActivityUpdate& update) {
            events.push_back("activity " + std::to_string(update.updated_at));
        };
    }
};

// The batches the gate let through, as "start xFRAMES" (start to the microsecond).
std::vector<std::string> batch_events(const std::vector<std::string>& events) {
    std::vector<std::string> batches;
    for (const std::string& event : events)
        if (event.starts_with("batch ")) batches.push_back(event.substr(6));
    return batches;
}

std::string batch_at(double start, int frames) {
    return std::to_string(start) + " x" + std::to_string(frames);
}

TEST(FeedSegmenter, FramesRunOnTheirOwnClockFromTheEarliestArrivalWithActivityBeforeTheBatch) {
    CountingSegmenter segmenter;
    Delivered out;
    const double start = 1'700'000'000.25;
    constexpr std::size_t count = 20;
    ScriptedReader input{std::vector<std::vector<std::uint8_t>>(count, frame())};
    for (std::size_t i = 0; i < count; ++i) input.arrivals.push_back(on_time(start, i));
    // The first delivery was held up (the reader, or the server, was scheduled late): the first
    // four frames arrive together at 0.24 s, so by their arrival they ended 0.12 s late, and the
    // next three come one at a time as soon as they are there. Only the frames after them arrive
    // as they end.
    for (std::size_t i = 0; i < 4; ++i)
        input.arrivals[i] = {.read_at = start + 0.24, .buffered_seconds = 0.03 * static_cast<double>(3 - i)};
    for (std::size_t i = 4; i < 7; ++i) input.arrivals[i] = {.read_at = start + 0.24, .buffered_seconds = 0.0};
    // Later a read is held up 0.15 s and the frames behind it come one at a time: none of it
    // reaches the times.
    for (std::size_t i = 11; i < 16; ++i) input.arrivals[i].read_at = on_time(start, 16).read_at;
    SegmenterFeed feed(segmenter, out.gate, out.activity());
    EXPECT_FALSE(feed.clock().has_value());
    std::vector<std::string> errors;
    feed_frames(feed, input.reader(), [&](const std::string& e) { errors.push_back(e); });
    feed.finish();

    // The clock starts where the earliest arrival of the first moments puts the first frame, and
    // advances by exactly one frame length per frame.
    ASSERT_EQ(segmenter.times.size(), count);
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_NEAR(segmenter.times[i], start + static_cast<double>(i) * 0.03, 1e-6) << i;
    EXPECT_NEAR(feed.clock().value(), start + count * 0.03, 1e-6);
    EXPECT_EQ(feed.reanchors(), 0);

    const auto at = [&](int i) { return std::to_string(segmenter.times[static_cast<std::size_t>(i)]); };
    const std::vector<std::string> first_events = {
        "activity " + at(0), "activity " + at(1), "activity " + at(2), "batch " + at(0) + " x3",
        "activity " + at(3), "activity " + at(4), "activity " + at(5), "batch " + at(3) + " x3"};
    ASSERT_GE(out.events.size(), first_events.size());
    EXPECT_EQ(std::vector<std::string>(out.events.begin(), out.events.begin() + 8), first_events);
    EXPECT_EQ(out.events.back(), "batch " + at(18) + " x2");
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(input.asked, count + 1);
}

// A source that delivered nothing for a while (an idle or suspended sink) resumes: the clock
// follows it once it has fallen more than 0.2 s behind by every arrival that follows, closing the
// open segment first, and it never moves back.
TEST(FeedSegmenter, TheClockIsAnchoredAnewOnlyWhenItFellTooFarBehindAndNeverMovesBack) {
    const double start = 500.0;
    constexpr std::size_t count = 20;
    constexpr std::size_t changed = 13;  // beyond the first frame's window
    const auto plain = [&] {
        std::vector<std::string> batches;
        for (int first = 0; first < 18; first += 3) batches.push_back(batch_at(start + first * 0.03, 3));
        batches.push_back(batch_at(start + 18 * 0.03, 2));
        return batches;
    };
    const struct Case {
        const char* what;
        std::function<FrameArrival(std::size_t)> arrival;
        int reanchors;
        std::vector<std::string> batches;
    } cases[] = {
        {"0.19 s late: within the rule",
         [&](std::size_t i) {
             FrameArrival arrival = on_time(start, i);
             if (i >= changed) arrival.read_at += 0.19;
             return arrival;
         },
         0, plain()},
        {"0.21 s late: anchored anew",
         [&](std::size_t i) {
             FrameArrival arrival = on_time(start, i);
             if (i >= changed) arrival.read_at += 0.21;
             return arrival;
         },
         1,
         // The open segment (frame 12 alone) closes at the old clock; frame 13 starts at its hearing.
         {batch_at(start, 3), batch_at(start + 0.09, 3), batch_at(start + 0.18, 3), batch_at(start + 0.27, 3),
          batch_at(start + 0.36, 1), batch_at(start + 0.39 + 0.21, 3), batch_at(start + 0.48 + 0.21, 3),
          batch_at(start + 0.57 + 0.21, 1)}},
        {"held up 0.3 s, the backlog reaching the reader a piece at a time: the clock stays",
         [&](std::size_t i) {
             FrameArrival arrival = on_time(start, i);
             // Frame 13 comes alone and late; the next read finds the rest of the backlog waiting.
             const double late_read = on_time(start, changed).read_at + 0.3;
             if (i == changed) arrival = {.read_at = late_read, .buffered_seconds = 0.0};
             if (i > changed && i <= changed + 10)
                 arrival = {.read_at = late_read + 0.001,
                            .buffered_seconds = late_read + 0.001 - on_time(start, i).read_at};
             return arrival;
         },
         0, plain()},
        {"0.5 s early: the clock stays",
         [&](std::size_t i) {
             FrameArrival arrival = on_time(start, i);
             if (i >= changed) arrival.buffered_seconds = 0.5;
             return arrival;
         },
         0, plain()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingSegmenter segmenter;
        Delivered out;
        ScriptedReader input{std::vector<std::vector<std::uint8_t>>(count, frame())};
        for (std::size_t i = 0; i < count; ++i) input.arrivals.push_back(c.arrival(i));
        SegmenterFeed feed(segmenter, out.gate, {});
        feed_frames(feed, input.reader(), {});
        feed.finish();
        EXPECT_EQ(batch_events(out.events), c.batches);
        EXPECT_EQ(feed.reanchors(), c.reanchors);
    }
}

TEST(FeedSegmenter, ADrainEndsWithTheFrameThatReachesTheMomentOfTheRequest) {
    const double start = 100.0;
    CaptureStop stop;
    ASSERT_TRUE(stop.request_drain(start + 0.1));  // the fourth frame ends at 100.12
    EXPECT_TRUE(stop.requested());
    EXPECT_FALSE(stop.must_end());
    CountingSegmenter segmenter;
    Delivered out;
    ScriptedReader input{std::vector<std::vector<std::uint8_t>>(10, frame())};
    input.start = start;
    SegmenterFeed feed(segmenter, out.gate, {});
    feed_frames(feed, input.reader(), {}, &stop);
    feed.finish();
    EXPECT_EQ(segmenter.times.size(), 4u);
    EXPECT_EQ(out.events, (std::vector<std::string>{"batch 100.000000 x3", "batch 100.090000 x1"}));
    // A later request of either kind changes nothing of the drain; a stop at once cuts it short.
    EXPECT_FALSE(stop.request_drain(start + 5.0));
    stop.request_now();
    EXPECT_TRUE(stop.must_end());
    EXPECT_EQ(stop.drain_time_left(), CaptureStop::Clock::duration::zero());
}

// On a busy machine a frame can reach the reader so late that its arrival says the moment of the
// request has come while the audio heard up to it is still on its way: the drain goes on until the
// clock, too, says so.
TEST(FeedSegmenter, ADrainIsNotEndedByAFrameThatOnlyArrivedLate) {
    const double start = 100.0;
    CaptureStop stop;
    ASSERT_TRUE(stop.request_drain(start + 0.59));  // frame 19 ends at 100.6
    CountingSegmenter segmenter;
    Delivered out;
    ScriptedReader input{std::vector<std::vector<std::uint8_t>>(30, frame())};
    for (std::size_t i = 0; i < 30; ++i) input.arrivals.push_back(on_time(start, i));
    for (std::size_t i = 16; i < 30; ++i) input.arrivals[i].read_at = std::max(start + 0.62, input.arrivals[i].read_at);
    input.arrivals[16].buffered_seconds = 0.0;  // alone in the pipe: it looks as if it ended at 100.62
    SegmenterFeed feed(segmenter, out.gate, {});
    feed_frames(feed, input.reader(), {}, &stop);
    feed.finish();
    EXPECT_EQ(segmenter.times.size(), 20u) << "the audio up to the request is all there";
    EXPECT_NEAR(segmenter.times.back(), start + 0.57, 1e-6);
}

TEST(FeedSegmenter, ADrainIsBoundedAndASourceLongQuietHoldsNothingToDrain) {
    using namespace std::chrono_literals;
    const auto t0 = CaptureStop::Clock::now();
    {
        CaptureStop stop;
        stop.note_progress(t0);
        ASSERT_TRUE(stop.request_drain(1e12, t0 + 1s));
        EXPECT_FALSE(stop.must_end(t0 + 3400ms));
        EXPECT_TRUE(stop.must_end(t0 + 3500ms)) << "a drain lasts at most 2.5 s";
        EXPECT_EQ(stop.read_deadline(), t0 + 3500ms);
        EXPECT_EQ(stop.drain_time_left(t0 + 3s),
                  std::chrono::duration_cast<CaptureStop::Clock::duration>(500ms));
    }
    {
        CaptureStop stop;
        stop.note_progress(t0);
        ASSERT_TRUE(stop.request_drain(1e12, t0 + 2600ms));
        EXPECT_TRUE(stop.must_end(t0 + 2600ms)) << "nothing arrived for 2.6 s: nothing is on its way";
        EXPECT_EQ(stop.drain_time_left(t0 + 2600ms), CaptureStop::Clock::duration::zero());
    }
}

TEST(FeedSegmenter, TheClockDoesNotDriftOverTenHoursOfFrames) {
    // Adding 0.03 at a time to an epoch-sized clock loses about 0.1 s over ten hours.
    CountingSegmenter segmenter;
    Delivered out;
    const double start = 1'700'000'000.25;
    SegmenterFeed feed(segmenter, out.gate, {});
    const std::vector<std::uint8_t> one = frame();
    constexpr int frames = 10 * 3600 * 1000 / 30;
    for (int i = 0; i < frames; ++i) feed.feed(one, on_time(start, static_cast<std::size_t>(i)));
    feed.finish();
    EXPECT_NEAR(feed.clock().value(), start + 36000.0, 1e-6);
    EXPECT_NEAR(segmenter.times.back(), start + 36000.0 - 0.03, 1e-6);
    EXPECT_EQ(feed.reanchors(), 0);
}

TEST(FeedSegmenter, AFailingFrameOrReadEndsTheLoopOnceAndTheOpenSegmentIsStillDelivered) {
    struct Case {
        const char* what;
        ScriptedReader input;
        std::string error;
        std::size_t asked;
    };
    std::vector<Case> cases = {
        // The frames behind it were read (the clock weighs their arrivals) but are not fed.
        {"the segmenter refuses a frame",
         {{frame(), frame(), frame(), frame(), frame(0xEE), frame()}},
         "bad frame",
         7},
        {"the read fails", {{frame(), frame(), frame(), frame()}, 0, "stream closed"}, "stream closed", 5},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingSegmenter segmenter;
        Delivered out;
        c.input.start = 10.0;
        SegmenterFeed feed(segmenter, out.gate, {});
        std::vector<std::string> errors;
        feed_frames(feed, c.input.reader(), [&](const std::string& e) { errors.push_back(e); });
        feed.finish();
        EXPECT_EQ(errors, std::vector<std::string>{c.error});
        EXPECT_EQ(c.input.asked, c.asked);
        // Frames 0-2 made one batch; frame 3 was open and comes out in the flush.
        EXPECT_EQ(out.events,
                  (std::vector<std::string>{"batch " + std::to_string(10.0) + " x3",
                                            "batch " + std::to_string(10.09) + " x1"}));
    }
}

TEST(FeedSegmenter, AClosedGateDropsTheBatchesWithoutStoppingTheFeed) {
    CountingSegmenter segmenter;
    Delivered out;
    out.gate.close();
    ScriptedReader input{std::vector<std::vector<std::uint8_t>>(4, frame())};
    SegmenterFeed feed(segmenter, out.gate, out.activity());
    feed_frames(feed, input.reader(), {});
    feed.finish();
    EXPECT_EQ(segmenter.times.size(), 4u);
    EXPECT_EQ(out.events.size(), 4u) << "activity is not gated";
    for (const std::string& event : out.events) EXPECT_TRUE(event.starts_with("activity ")) << event;
}

}  // namespace
}  // namespace tindrel::audio
