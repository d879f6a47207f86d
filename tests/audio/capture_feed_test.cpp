#include <gtest/gtest.h>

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

// Yields the frames in turn and then none, counting how often it was asked.
struct ScriptedReader {
    std::vector<std::vector<std::uint8_t>> frames;
    std::size_t asked = 0;
    std::optional<std::string> fail_at_end{};
    FrameReader reader() {
        return [this]() -> std::optional<std::vector<std::uint8_t>> {
            const std::size_t at = asked++;
            if (at < frames.size()) return frames[at];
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

TEST(FeedSegmenter, FramesRunOnTheirOwnClockWithActivityBeforeTheBatchAndTheTailFlushed) {
    CountingSegmenter segmenter;
    Delivered out;
    ScriptedReader input{std::vector<std::vector<std::uint8_t>>(7, frame())};
    const double start = 1'700'000'000.25;
    SegmenterFeed feed(segmenter, out.gate, out.activity(), start);
    std::vector<std::string> errors;
    feed_frames(feed, input.reader(), [&](const std::string& e) { errors.push_back(e); });
    feed.finish();

    // The clock advances by exactly one frame length per frame, never re-reading the wall clock.
    std::vector<double> expected_times;
    for (int i = 0; i < 7; ++i) expected_times.push_back(start + i * 0.03);
    EXPECT_EQ(segmenter.times, expected_times);
    EXPECT_EQ(feed.clock(), start + 7 * 0.03);

    const auto at = [&](int i) { return std::to_string(expected_times[static_cast<std::size_t>(i)]); };
    const std::vector<std::string> expected = {
        "activity " + at(0), "activity " + at(1), "activity " + at(2), "batch " + at(0) + " x3",
        "activity " + at(3), "activity " + at(4), "activity " + at(5), "batch " + at(3) + " x3",
        "activity " + at(6), "batch " + at(6) + " x1"};
    EXPECT_EQ(out.events, expected);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(input.asked, 8u);
}

TEST(FeedSegmenter, TheClockDoesNotDriftOverTenHoursOfFrames) {
    // Adding 0.03 at a time to an epoch-sized clock loses about 0.1 s over ten hours.
    CountingSegmenter segmenter;
    Delivered out;
    const double start = 1'700'000'000.25;
    SegmenterFeed feed(segmenter, out.gate, {}, start);
    const std::vector<std::uint8_t> one = frame();
    constexpr int frames = 10 * 3600 * 1000 / 30;
    for (int i = 0; i < frames; ++i) feed.feed(one);
    EXPECT_NEAR(feed.clock(), start + 36000.0, 1e-6);
    EXPECT_NEAR(segmenter.times.back(), start + 36000.0 - 0.03, 1e-6);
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
        SegmenterFeed feed(segmenter, out.gate, {}, 10.0);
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
    SegmenterFeed feed(segmenter, out.gate, out.activity(), 0.0);
    feed_frames(feed, input.reader(), {});
    feed.finish();
    EXPECT_EQ(segmenter.times.size(), 4u);
    EXPECT_EQ(out.events.size(), 4u) << "activity is not gated";
    for (const std::string& event : out.events) EXPECT_TRUE(event.starts_with("activity ")) << event;
}

}  // namespace
}  // namespace tindrel::audio
