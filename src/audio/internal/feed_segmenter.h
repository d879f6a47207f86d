#pragma once

// The frame loop every capture worker runs on its capture thread: each frame goes to the
// segmenter stamped with the frame clock, its activity to the activity callback, a finished
// segment through the worker's gate; at the end the open segment is flushed and emitted.
//
//   SegmenterFeed feed(segmenter, *gate, on_activity, core::wall_clock_seconds());
//   feed_frames(feed, read_one_frame, [&](const std::string& error) {
//       on_status(key + ": capture frame error: " + error);
//   });
//   feed.finish();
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
#include "core/wall_clock.h"

namespace tindrel::audio {

// The next whole frame, or none when the stream ended (or a stop was requested). May throw.
using FrameReader = std::function<std::optional<std::vector<std::uint8_t>>()>;

template <typename Segmenter = AudioSegmenter>
class SegmenterFeed {
public:
    // The clock starts at `clock_start` (wall-clock seconds when the read loop begins) and never
    // looks at the wall clock again: batch times are the start plus one frame length per frame.
    // The time of a frame is multiplied out from its number, so no rounding error builds up over
    // hours of capture at epoch-sized values.
    SegmenterFeed(Segmenter& segmenter, BatchCallbackGate& gate, ActivityCallback on_activity,
                  double clock_start)
        : segmenter_(segmenter),
          gate_(gate),
          on_activity_(std::move(on_activity)),
          frame_seconds_(segmenter.config().frame_ms / 1000.0),
          clock_start_(clock_start) {}

    // One frame at the clock: the segmenter, then its activity, then a finished segment through
    // the gate, then the clock moves on by one frame. Errors of the segmenter and the callbacks
    // pass through (the clock then stays).
    void feed(PcmView frame) {
        std::optional<core::AudioBatch> batch = segmenter_.process_frame(frame, clock());
        if (on_activity_ && segmenter_.last_activity()) on_activity_(*segmenter_.last_activity());
        if (batch) gate_.emit(*batch);
        ++frames_fed_;
    }

    // The open segment, up to the last frame fed, through the gate.
    void finish() {
        if (std::optional<core::AudioBatch> batch = segmenter_.flush()) gate_.emit(*batch);
    }

    double clock() const { return clock_start_ + static_cast<double>(frames_fed_) * frame_seconds_; }

private:
    Segmenter& segmenter_;
    BatchCallbackGate& gate_;
    ActivityCallback on_activity_;
    double frame_seconds_;
    double clock_start_;
    std::uint64_t frames_fed_ = 0;
};

// Feeds every frame `read_frame` gives until it gives none. An error while reading or feeding
// ends the loop; its text goes to `on_error` (the worker words the status). Returns normally.
template <typename Feed>
void feed_frames(Feed& feed, const FrameReader& read_frame,
                 const std::function<void(const std::string&)>& on_error) {
    try {
        while (std::optional<std::vector<std::uint8_t>> frame = read_frame()) feed.feed(*frame);
    } catch (const std::exception& error) {
        if (on_error) on_error(error.what());
    } catch (...) {
        if (on_error) on_error("unknown error");
    }
}

}  // namespace tindrel::audio
