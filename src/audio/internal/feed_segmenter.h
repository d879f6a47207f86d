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
// before the read. The clock is anchored at the first frame by that rule and then advances by
// exactly one frame length per frame, so batch lengths are their PCM lengths and jitter of the
// reads does not reach the times. A source that delivers late (its first audio, a sink that was
// idle or suspended, a stalled device) leaves the clock behind the rule: once it has fallen more
// than FRAME_CLOCK_REANCHOR_SECONDS behind, it is anchored anew, after the open segment has been
// closed at the old clock. The clock only moves forward.
//
// Written over the segmenter's type so that the loop itself can be proven with a small stand-in.

#include <cstdint>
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

// The next whole frame, or none when the stream ended (or capture must end). May throw.
using FrameReader = std::function<std::optional<CapturedFrame>()>;

template <typename Segmenter = AudioSegmenter>
class SegmenterFeed {
public:
    SegmenterFeed(Segmenter& segmenter, BatchCallbackGate& gate, ActivityCallback on_activity)
        : segmenter_(segmenter),
          gate_(gate),
          on_activity_(std::move(on_activity)),
          frame_seconds_(segmenter.config().frame_ms / 1000.0) {}

    // One frame at the clock: the segmenter, then its activity, then a finished segment through
    // the gate, then the clock moves on by one frame. A clock that fell too far behind the
    // arrival rule is anchored anew first. Errors of the segmenter and the callbacks pass through
    // (the clock then stays).
    void feed(PcmView frame, const FrameArrival& arrival) {
        const double heard_start = arrival.frame_end() - frame_seconds_;
        if (!anchor_) {
            anchor_ = heard_start;
        } else if (heard_start - *clock() > FRAME_CLOCK_REANCHOR_SECONDS) {
            // A segment must not span the jump: its end minus its start stays its PCM length.
            finish();
            anchor_ = heard_start;
            frames_fed_ = 0;
            ++reanchors_;
        }
        std::optional<core::AudioBatch> batch = segmenter_.process_frame(frame, *clock());
        if (on_activity_ && segmenter_.last_activity()) on_activity_(*segmenter_.last_activity());
        if (batch) gate_.emit(*batch);
        ++frames_fed_;
    }

    // The open segment, up to the last frame fed, through the gate; the pre-roll is forgotten.
    void finish() {
        if (std::optional<core::AudioBatch> batch = segmenter_.flush()) gate_.emit(*batch);
    }

    // The start of the next frame; absent before the first. Multiplied out from the anchor, so
    // no rounding error builds up over hours of capture at epoch-sized values.
    std::optional<double> clock() const {
        if (!anchor_) return std::nullopt;
        return *anchor_ + static_cast<double>(frames_fed_) * frame_seconds_;
    }
    int reanchors() const { return reanchors_; }

private:
    Segmenter& segmenter_;
    BatchCallbackGate& gate_;
    ActivityCallback on_activity_;
    double frame_seconds_;
    std::optional<double> anchor_;
    std::uint64_t frames_fed_ = 0;
    int reanchors_ = 0;
};

// Feeds every frame `read_frame` gives until it gives none or, with a stop given, until a drain
// is complete (a frame reached the moment the drain was asked for). An error while reading or
// feeding ends the loop; its text goes to `on_error` (the worker words the status). Returns
// normally.
template <typename Feed>
void feed_frames(Feed& feed, const FrameReader& read_frame,
                 const std::function<void(const std::string&)>& on_error, const CaptureStop* stop = nullptr) {
    try {
        while (std::optional<CapturedFrame> frame = read_frame()) {
            feed.feed(frame->pcm, frame->arrival);
            if (stop && stop->drained_by(frame->arrival.frame_end())) break;
        }
    } catch (const std::exception& error) {
        if (on_error) on_error(error.what());
    } catch (...) {
        if (on_error) on_error("unknown error");
    }
}

}  // namespace tindrel::audio
