/*
 * Turns the chunks a device delivers into whole frames stamped with when they were heard, and
 * hands them to the frame loop one at a time. A fill step adds a chunk, the normaliser cuts it
 * into frames, and these wait in a queue that FrameSource::next empties before it asks for another
 * step. use_format has to come before add; on a change of format the old normaliser's rest enters
 * the same queue first, so the order of the audio is kept. At the end feed_tail sends the padded
 * rest through the segmenter feed and closes the open segment.
 */
#include "audio/internal/normalized_frames.h"

#include <algorithm>
#include <exception>

#include "core/logging.h"
#include "core/wall_clock.h"

namespace tindrel::audio {

namespace {

std::int64_t sample_width(PcmSampleFormat format) { return format == PcmSampleFormat::float32 ? 4 : 2; }

}  // namespace

NormalizedFrames::NormalizedFrames(int output_rate, int frame_ms)
    : output_rate_(std::max(1, output_rate)), frame_ms_(frame_ms) {}

void NormalizedFrames::use_format(const NativeFormat& format) {
    // After add_tail the format is still remembered but the normaliser is gone, so the same format
    // builds a new one here.
    if (normalizer_ && format_ == format) return;
    if (normalizer_) add_tail();
    normalizer_.emplace(format.sample_rate, format.channels, output_rate_, frame_ms_, format.sample_format);
    format_ = format;
    // Both counts belong to one normaliser; carried over, they would falsify the pending audio
    // worked out in add.
    input_bytes_ = 0;
    frames_given_ = 0;
}

void NormalizedFrames::add(std::span<const std::uint8_t> chunk, double read_at, double buffered_after) {
    // Kept even when the chunk is empty, because add_tail stamps its frames with the last arrival.
    last_arrival_ = FrameArrival{.read_at = read_at, .buffered_seconds = buffered_after};
    if (!normalizer_ || chunk.empty()) return;
    // Bytes short of a whole input frame wait in the normaliser for the next chunk, as here.
    const std::int64_t frame_width = sample_width(format_->sample_format) * std::max(1, format_->channels);
    // Summed over all chunks rather than rounded per chunk, so an input frame split between two
    // chunks counts once its second part arrives.
    input_bytes_ += static_cast<std::int64_t>(chunk.size());
    const std::int64_t input_samples = input_bytes_ / frame_width;

    std::vector<core::PcmBytes> frames = normalizer_->feed(chunk);
    const auto frame_samples = static_cast<std::int64_t>(normalizer_->frame_bytes() / 2);
    frames_given_ += static_cast<std::int64_t>(frames.size());
    // The output the samples fed so far amount to, of which whole frames were given.
    const int input_rate = std::max(1, format_->sample_rate);
    // For example, 1200 input samples at 48000 Hz amount to 400 at 16000 Hz; with one frame of 320
    // samples given, 80 are pending, which is 5 ms.
    const std::int64_t produced =
        input_rate == output_rate_ ? input_samples : input_samples * output_rate_ / input_rate;
    // Held at zero, since the normaliser may have given more than this estimate and a negative
    // wait would place frames after their read.
    const std::int64_t pending = std::max<std::int64_t>(0, produced - frames_given_ * frame_samples);
    queue_frames(std::move(frames), static_cast<double>(pending) / output_rate_);
}

void NormalizedFrames::add_tail() {
    if (!normalizer_) return;
    std::vector<core::PcmBytes> frames = normalizer_->flush(true);
    normalizer_.reset();
    queue_frames(std::move(frames), 0.0);
}

std::optional<CapturedFrame> NormalizedFrames::next() {
    if (queued_.empty()) return std::nullopt;
    CapturedFrame frame = std::move(queued_.front());
    queued_.pop_front();
    return frame;
}

void NormalizedFrames::queue_frames(std::vector<core::PcmBytes> frames, double pending_seconds) {
    const double frame_seconds = frame_ms_ / 1000.0;
    const std::size_t count = frames.size();
    for (std::size_t i = 0; i < count; ++i) {
        // Three frames of 20 ms with 5 ms pending get 45, 25 and 5 ms on top of the chunk's own
        // buffered time.
        const double after = pending_seconds + static_cast<double>(count - 1 - i) * frame_seconds;
        queued_.push_back(CapturedFrame{
            .pcm = std::move(frames[i]),
            .arrival = FrameArrival{.read_at = last_arrival_.read_at,
                                    .buffered_seconds = last_arrival_.buffered_seconds + after}});
    }
}

FillResult FrameSource::fill(std::optional<double> give_up_at) {
    if (ended_) return FillResult::ended;
    // A source without a step counts as ended.
    const FillResult result = fill_ ? fill_(give_up_at) : FillResult::ended;
    if (result == FillResult::ended) ended_ = true;
    return result;
}

std::optional<CapturedFrame> FrameSource::next(std::optional<double> settle_by) {
    // Loops because a chunk may complete no frame, and because a quiet step before `settle_by`, or
    // without one, only means asking again.
    for (;;) {
        if (std::optional<CapturedFrame> frame = frames_.next()) return frame;
        const FillResult result = fill(settle_by);
        if (result == FillResult::ended) return std::nullopt;
        if (result == FillResult::quiet && settle_by) {
            const double now = core::wall_clock_seconds();
            if (now >= *settle_by) return CapturedFrame{.pcm = {}, .arrival = {.read_at = now}};
        }
    }
}

void feed_tail(SegmenterFeed<>& feed, NormalizedFrames& frames,
               const std::function<void(const std::string&)>& on_tail_error) {
    const auto failed = [&](const std::string& text) {
        if (on_tail_error) on_tail_error(text);
    };
    // Kept apart from finish() below, so that a failing tail frame does not cost the segment
    // already open. The waiting frames are discarded on failure because finish() would otherwise
    // feed them.
    try {
        frames.add_tail();
        while (std::optional<CapturedFrame> frame = frames.next()) feed.feed(frame->pcm, frame->arrival);
        feed.settle_waiting();
    } catch (const std::exception& error) {
        failed(error.what());
        frames.discard_queued();
        feed.discard_waiting();
    } catch (...) {
        failed("unknown error");
        frames.discard_queued();
        feed.discard_waiting();
    }
    try {
        feed.finish();
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, std::string("the last segment could not be delivered: ") + error.what());
    } catch (...) {
        core::log_quietly(spdlog::level::err, "the last segment could not be delivered");
    }
}

}  // namespace tindrel::audio
