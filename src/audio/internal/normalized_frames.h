#pragma once

// What a capture thread reads from a device in the device's own format becomes working frames
// here: every delivered chunk goes through one PcmFrameNormalizer, and each frame it completes is
// queued with when it was heard, for the frame clock of feed_frames (feed_segmenter.h).
//
// A chunk read at `read_at`, with `buffered_after` seconds of audio already waiting behind it,
// ends at read_at - buffered_after. Of the frames it completes, the last ends that much before the
// normaliser's pending output (audio it holds that does not fill a frame yet), and each earlier
// one a frame length before the next.
//
// A change of format (rate, channels or sample format) flushes the current normaliser with
// padding into the queue first, so the old format's audio up to its last whole input frame still
// reaches the segmenter, then a new normaliser takes over.
//
// One belongs to one capture thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "audio/internal/feed_segmenter.h"
#include "audio/pcm_frame_normalizer.h"

namespace tindrel::audio {

// The format a device delivers in.
struct NativeFormat {
    int sample_rate = 48000;
    int channels = 1;
    PcmSampleFormat sample_format = PcmSampleFormat::int16;
    bool operator==(const NativeFormat&) const = default;
};

class NormalizedFrames {
public:
    NormalizedFrames(int output_rate, int frame_ms);

    // The format of the current normaliser; absent before the first.
    const std::optional<NativeFormat>& format() const { return format_; }

    // Makes the normaliser for `format` unless it is the current one; a current normaliser of
    // another format is flushed with padding first, its frames queued behind the others.
    void use_format(const NativeFormat& format);

    // Feeds one chunk in the current format (use_format first) and queues the frames it completes.
    void add(std::span<const std::uint8_t> chunk, double read_at, double buffered_after = 0.0);

    // Flushes the current normaliser with padding and queues its frames (at the last arrival);
    // afterwards there is no normaliser until use_format is called again.
    void add_tail();

    // The oldest queued frame, taken off the queue.
    std::optional<CapturedFrame> next();
    bool has_frames() const { return !queued_.empty(); }
    // Forgets the queued frames (those behind a frame the segmenter refused).
    void discard_queued() { queued_.clear(); }

private:
    void queue_frames(std::vector<core::PcmBytes> frames, double pending_seconds);

    int output_rate_;
    int frame_ms_;
    std::optional<NativeFormat> format_;
    std::optional<PcmFrameNormalizer> normalizer_;
    // Counted from the current normaliser's start: bytes fed, and frames it gave.
    std::int64_t input_bytes_ = 0;
    std::int64_t frames_given_ = 0;
    FrameArrival last_arrival_{};
    std::deque<CapturedFrame> queued_;
};

// What one step of reading a device gave: a chunk (queued in the frames), nothing by the time
// given, or the end of reading (a stop, the stream's end, a read error after its status).
enum class FillResult { read, quiet, ended };
// One step: reads what the device delivers next into the frames; with a moment given, it gives up
// waiting by then.
using FillStep = std::function<FillResult(std::optional<double> give_up_at)>;

// A device read chunk by chunk into its frames, and the frames given one at a time to the frame
// loop (feed_frames). Once a step has ended reading, none is asked for again.
class FrameSource {
public:
    FrameSource(NormalizedFrames& frames, FillStep fill) : frames_(frames), fill_(std::move(fill)) {}

    FillResult fill(std::optional<double> give_up_at);
    // The next frame; a frame without PCM once `settle_by` has passed while nothing arrived;
    // none once reading has ended and no frame is queued.
    std::optional<CapturedFrame> next(std::optional<double> settle_by);
    FrameReader reader() {
        return [this](std::optional<double> settle_by) { return next(settle_by); };
    }
    NormalizedFrames& frames() { return frames_; }

private:
    NormalizedFrames& frames_;
    FillStep fill_;
    bool ended_ = false;
};

// The end of a capture: the normaliser's padded tail and whatever is still queued go through the
// feed (an error goes to `on_tail_error` and skips the rest of the tail), then the waiting frames
// are settled and the open segment is emitted. Never throws.
void feed_tail(SegmenterFeed<>& feed, NormalizedFrames& frames,
               const std::function<void(const std::string&)>& on_tail_error);

}  // namespace tindrel::audio
