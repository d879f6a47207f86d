#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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
        return [this]() -> std::optional<CapturedFrame> {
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

TEST(FeedSegmenter, FramesRunOnTheirOwnClockFromTheFirstArrivalWithActivityBeforeTheBatch) {
    CountingSegmenter segmenter;
    Delivered out;
    const double start = 1'700'000'000.25;
    ScriptedReader input{std::vector<std::vector<std::uint8_t>>(7, frame())};
    // The reads come late and early by up to 0.15 s (a busy machine, a server handing over in
    // chunks): none of it reaches the times.
    const double jitter[] = {0.0, 0.15, -0.1, 0.12, 0.05, -0.03, 0.19};
    for (std::size_t i = 0; i < 7; ++i) {
        FrameArrival arrival = on_time(start, i);
        arrival.read_at += jitter[i];
        if (i == 0)
            arrival.read_at = start + 0.5, arrival.buffered_seconds = 0.47;  // six frames waiting behind it
        input.arrivals.push_back(arrival);
    }
    SegmenterFeed feed(segmenter, out.gate, out.activity());
    EXPECT_FALSE(feed.clock().has_value());
    std::vector<std::string> errors;
    feed_frames(feed, input.reader(), [&](const std::string& e) { errors.push_back(e); });
    feed.finish();

    // The first frame ends where the audio still waiting behind it begins, and from there the clock
    // advances by exactly one frame length per frame.
    std::vector<double> expected_times;
    for (int i = 0; i < 7; ++i) expected_times.push_back(start + i * 0.03);
    ASSERT_EQ(segmenter.times.size(), expected_times.size());
    for (std::size_t i = 0; i < expected_times.size(); ++i)
        EXPECT_NEAR(segmenter.times[i], expected_times[i], 1e-6) << i;
    EXPECT_NEAR(feed.clock().value(), start + 7 * 0.03, 1e-6);
    EXPECT_EQ(feed.reanchors(), 0);

    const auto at = [&](int i) { return std::to_string(segmenter.times[static_cast<std::size_t>(i)]); };
    const std::vector<std::string> expected = {
        "activity " + at(0), "activity " + at(1), "activity " + at(2), "batch " + at(0) + " x3",
        "activity " + at(3), "activity " + at(4), "activity " + at(5), "batch " + at(3) + " x3",
        "activity " + at(6), "batch " + at(6) + " x1"};
    EXPECT_EQ(out.events, expected);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(input.asked, 8u);
}

// A source that delivered nothing for a while (an idle or suspended sink) resumes: the clock
// follows it once it has fallen more than 0.2 s behind, closing the open segment first, and it
// never moves back.
TEST(FeedSegmenter, TheClockIsAnchoredAnewOnlyWhenItFellTooFarBehindAndNeverMovesBack) {
    const double start = 500.0;
    const struct Case {
        const char* what;
        double late_by;  // how much later than the clock the fifth frame was heard
        int reanchors;
        std::vector<std::string> events;
    } cases[] = {
        {"0.19 s late: within the rule",
         0.19,
         0,
         {"batch 500.000000 x3", "batch 500.090000 x3", "batch 500.180000 x1"}},
        {"0.21 s late: anchored anew",
         0.21,
         1,
         // The open segment (frame 3 alone) closes at the old clock; frame 4 starts at its hearing.
         {"batch 500.000000 x3", "batch 500.090000 x1", "batch 500.330000 x3"}},
        {"0.5 s early: the clock stays",
         -0.5,
         0,
         {"batch 500.000000 x3", "batch 500.090000 x3", "batch 500.180000 x1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingSegmenter segmenter;
        Delivered out;
        ScriptedReader input{std::vector<std::vector<std::uint8_t>>(7, frame())};
        input.start = start;
        for (std::size_t i = 0; i < 7; ++i) {
            FrameArrival arrival = on_time(start, i);
            if (i >= 4) arrival.read_at += c.late_by;
            input.arrivals.push_back(arrival);
        }
        SegmenterFeed feed(segmenter, out.gate, {});
        feed_frames(feed, input.reader(), {});
        feed.finish();
        EXPECT_EQ(out.events, c.events);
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
        {"the segmenter refuses a frame",
         {{frame(), frame(), frame(), frame(), frame(0xEE), frame()}},
         "bad frame",
         5},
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
