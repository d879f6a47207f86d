#pragma once

// The frame loop every capture worker runs on its capture thread: each frame goes to the
// segmenter stamped with the frame clock, its activity to the activity callback, a finished
// segment through the worker's gate; at the end the open segment is flushed and emitted.
//
//   SegmenterFeed feed(segmenter, *gate, on_activity);
//   feed_frames(feed, read_one_frame, [&](const std::string& error) {
//       on_status(key + ": capture frame error: " + error);
//   }, &stop);
//   feed.finish();
//
// The frame clock ties batch times to when the audio was heard. A platform's reader tells, for
// every frame, when its read returned and how much audio had arrived after it (still in the pipe,
// the stream or the queue); audio arriving at wall time W ends at W, so the frame ends that much
// before the read, or earlier: delivery can only hold audio up, so each arrival is a latest
// possible end. One late arrival (a reader or a server scheduled late on a busy machine) must not
// decide the time of everything after it, so a frame's time is settled only once the arrivals of
// the next FRAME_CLOCK_WINDOW_SECONDS are known: the earliest end any of them allows (counting
// the frames between) is the one taken. The clock is anchored there at the first frame and then
// advances by exactly one frame length per frame, so batch lengths are their PCM lengths and
// jitter of the reads does not reach the times. A source that delivers late (a sink that was
// idle or suspended, a stalled device) leaves the clock behind the rule: once it has fallen more
// than FRAME_CLOCK_REANCHOR_SECONDS behind by every arrival of the window, it is anchored anew,
// after the open segment has been closed at the old clock. A backlog that reaches the reader a
// piece at a time after a stall only looks behind at its first frame, and moves nothing. The
// clock only moves forward.
//
// Written over the segmenter's type so that the loop itself can be proven with a small stand-in.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_segmenter.h"
#include "audio/capture.h"
#include "audio/internal/batch_callback_gate.h"
#include "audio/internal/capture_stop.h"

namespace tindrel::audio {

// How far the frame clock may fall behind the arrival rule before it is anchored anew.
inline constexpr double FRAME_CLOCK_REANCHOR_SECONDS = 0.2;
// How long (by the wall clock of the reads) the arrivals after a frame are weighed before its time
// is settled: longer than a busy machine holds a reader up, short enough that batches are not
// noticeably delayed.
inline constexpr double FRAME_CLOCK_WINDOW_SECONDS = 0.3;

// When a frame was heard, as the platform layer can tell it.
struct FrameArrival {
    double read_at = 0.0;           // wall-clock seconds when the read that completed the frame returned
    double buffered_seconds = 0.0;  // audio that had arrived after the frame and still waits to be read
    // Audio that has arrived by `read_at` ends at `read_at`.
    double frame_end() const { return read_at - buffered_seconds; }
};

struct CapturedFrame {
    std::vector<std::uint8_t> pcm;
    FrameArrival arrival;
};

// The next whole frame; with `settle_by` (wall-clock seconds) given and nothing of a frame read by
// then, a frame without PCM whose `read_at` tells how late it now is (so that waiting frames are
// settled while a source is quiet); none when the stream ended (or capture must end). May throw.
using FrameReader = std::function<std::optional<CapturedFrame>(std::optional<double> settle_by)>;

template <typename Segmenter = AudioSegmenter>
class SegmenterFeed {
public:
    SegmenterFeed(Segmenter& segmenter, BatchCallbackGate& gate, ActivityCallback on_activity)
        : segmenter_(segmenter),
          gate_(gate),
          on_activity_(std::move(on_activity)),
          frame_seconds_(segmenter.config().frame_ms / 1000.0) {}

    // Takes one frame as it was read. Every waiting frame whose window has passed is then settled:
    // stamped with the clock (anchored anew first if it fell too far behind), given to the
    // segmenter, its activity to the activity callback, a finished segment through the gate.
    // Errors of the segmenter and the callbacks pass through; the failing frame is dropped and the
    // clock stays.
    void feed(PcmView frame, const FrameArrival& arrival) {
        waiting_.push_back(Waiting{.pcm = std::vector<std::uint8_t>(frame.begin(), frame.end()),
                                   .read_at = arrival.read_at,
                                   .latest_end = arrival.frame_end()});
        settle_due(arrival.read_at);
    }

    // Settles every waiting frame whose window has passed by wall-clock `now` (errors as in feed()).
    void settle_due(double now) {
        while (!waiting_.empty() && now - waiting_.front().read_at >= FRAME_CLOCK_WINDOW_SECONDS)
            settle_first();
    }
    // When the first waiting frame's window passes; absent when nothing waits.
    std::optional<double> next_settle_at() const {
        if (waiting_.empty()) return std::nullopt;
        return waiting_.front().read_at + FRAME_CLOCK_WINDOW_SECONDS;
    }

    // Settles every waiting frame with the arrivals known so far (the stream ended, or reading
    // stopped). Errors pass through as in feed(); the frames behind a failing one stay waiting.
    void settle_waiting() {
        while (!waiting_.empty()) settle_first();
    }
    // Forgets the waiting frames (after a frame failed: nothing behind it is fed).
    void discard_waiting() { waiting_.clear(); }

    // The waiting frames, then the open segment up to the last frame fed, through the gate; the
    // pre-roll is forgotten.
    void finish() {
        settle_waiting();
        close_segment();
    }

    // The start of the next frame to be settled; absent before the first. Multiplied out from the
    // anchor, so no rounding error builds up over hours of capture at epoch-sized values.
    std::optional<double> clock() const {
        if (!anchor_) return std::nullopt;
        return *anchor_ + static_cast<double>(frames_fed_) * frame_seconds_;
    }
    // Where the frames read so far end by the clock as it stands (the waiting ones counted on from
    // it; before the first anchor, by the earliest their arrivals allow). A drain is complete once
    // this reaches the moment it was asked for. Absent before the first frame.
    std::optional<double> read_until() const {
        if (anchor_)
            return *clock() + static_cast<double>(waiting_.size()) * frame_seconds_;
        if (waiting_.empty()) return std::nullopt;
        double end = waiting_.back().latest_end;
        for (std::size_t i = 0; i < waiting_.size(); ++i)
            end = std::min(end, waiting_[i].latest_end + static_cast<double>(waiting_.size() - 1 - i) * frame_seconds_);
        return end;
    }
    int reanchors() const { return reanchors_; }

private:
    struct Waiting {
        std::vector<std::uint8_t> pcm;
        double read_at = 0.0;
        double latest_end = 0.0;
    };

    void settle_first() {
        // The earliest start the waiting arrivals allow the first frame.
        double heard_start = waiting_.front().latest_end - frame_seconds_;
        for (std::size_t i = 1; i < waiting_.size(); ++i)
            heard_start = std::min(heard_start, waiting_[i].latest_end - static_cast<double>(i + 1) * frame_seconds_);
        const Waiting first = std::move(waiting_.front());
        waiting_.pop_front();
        if (!anchor_) {
            anchor_ = heard_start;
        } else if (heard_start - *clock() > FRAME_CLOCK_REANCHOR_SECONDS) {
            // A segment must not span the jump: its end minus its start stays its PCM length.
            close_segment();
            anchor_ = heard_start;
            frames_fed_ = 0;
            ++reanchors_;
        }
        std::optional<core::AudioBatch> batch = segmenter_.process_frame(first.pcm, *clock());
        if (on_activity_ && segmenter_.last_activity()) on_activity_(*segmenter_.last_activity());
        if (batch) gate_.emit(*batch);
        ++frames_fed_;
    }

    void close_segment() {
        if (std::optional<core::AudioBatch> batch = segmenter_.flush()) gate_.emit(*batch);
    }

    Segmenter& segmenter_;
    BatchCallbackGate& gate_;
    ActivityCallback on_activity_;
    double frame_seconds_;
    std::deque<Waiting> waiting_;
    std::optional<double> anchor_;
    std::uint64_t frames_fed_ = 0;
    int reanchors_ = 0;
};

// Feeds every frame `read_frame` gives until it gives none or, with a stop given, until a drain
// is complete: the frames read reach the moment the drain was asked for, both by their arrival
// and by the clock (a late delivery makes a frame look later than it is, and the audio heard
// before the request may still be on its way behind it). Then the waiting frames are settled. An
// error while reading ends the reading (what was read is still fed); an error of a frame ends the
// feeding (nothing behind it is fed). The error's text goes to `on_error` (the worker words the
// status). Returns normally.
template <typename Feed>
void feed_frames(Feed& feed, const FrameReader& read_frame,
                 const std::function<void(const std::string&)>& on_error, const CaptureStop* stop = nullptr) {
    const auto failed = [&](const char* what) {
        if (on_error) on_error(what);
    };
    const auto guarded = [&](const auto& step) {
        try {
            step();
            return true;
        } catch (const std::exception& error) {
            failed(error.what());
        } catch (...) {
            failed("unknown error");
        }
        return false;
    };
    while (true) {
        std::optional<CapturedFrame> frame;
        if (!guarded([&] { frame = read_frame(feed.next_settle_at()); }) || !frame) break;
        if (frame->pcm.empty()) {
            if (guarded([&] { feed.settle_due(frame->arrival.read_at); })) continue;
            feed.discard_waiting();
            return;
        }
        if (!guarded([&] { feed.feed(frame->pcm, frame->arrival); })) {
            feed.discard_waiting();
            return;
        }
        if (stop && stop->drained_by(std::min(frame->arrival.frame_end(), feed.read_until().value_or(0.0))))
            break;
    }
    if (!guarded([&] { feed.settle_waiting(); })) feed.discard_waiting();
}

}  // namespace tindrel::audio
