/*
 * Records one microphone and feeds its audio through a segmenter to the callbacks. capture() opens
 * the recorder, then pulls blocks through fill() into the frames the segmenter is fed from, and at
 * the end feeds the tail and closes the recorder. The recorder is also published in the shared
 * state, because a blocked read can be ended only by closing it from outside. A stop therefore
 * sets its flag first and closes the recorder second, and the read error this causes is not
 * reported.
 */
#include "audio/macos/mac_microphone_worker.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "audio/audio_segmenter.h"
#include "audio/internal/feed_segmenter.h"
#include "audio/internal/normalized_frames.h"
#include "audio/macos/mac_capture_devices.h"
#include "core/constants.h"
#include "core/wall_clock.h"

namespace tindrel::audio {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds JOIN_LIMIT = 2s;
// A recorder that returns empty blocks without waiting is asked again only after this.
constexpr double EMPTY_BLOCK_PAUSE_SECONDS = 0.01;

// Takes a null recorder and swallows errors, so that a failing close keeps neither a stop nor the
// end of capture() from going on.
void close_quietly(const std::shared_ptr<MicrophoneRecorder>& recorder) {
    if (!recorder) return;
    try {
        recorder->close();
    } catch (...) {
    }
}

// The block's samples as little-endian float32 bytes, frames × channels of them at most.
std::vector<std::uint8_t> float_bytes(const RecordedBlock& block, int channels) {
    // The smaller count keeps the copy inside the vector when a block claims more than it holds:
    // 480 mono frames with 400 samples give 400 floats, 1600 bytes.
    const std::size_t count = std::min(block.samples.size(), static_cast<std::size_t>(std::max(0, block.frames)) *
                                                                 static_cast<std::size_t>(channels));
    std::vector<std::uint8_t> bytes(count * sizeof(float));
    if (count > 0) std::memcpy(bytes.data(), block.samples.data(), bytes.size());
    return bytes;
}

}  // namespace

// The state that capture() and the worker's stop calls both use; the worker and its base class
// each hold a reference to it.
struct MacMicrophoneCaptureWorker::Shared : CaptureThreadState {
    Shared(CaptureDevice device_, std::shared_ptr<MacMicrophoneProvider> provider_, BatchCallback on_batch,
           ActivityCallback on_activity_, StatusCallback on_status_)
        : CaptureThreadState(std::move(device_), std::move(on_batch), std::move(on_activity_), std::move(on_status_)),
          provider(std::move(provider_)) {}

    const std::shared_ptr<MacMicrophoneProvider> provider;
    std::mutex recorder_mutex;
    std::shared_ptr<MicrophoneRecorder> recorder;  // the entered recorder, guarded by recorder_mutex

    // Hands out a reference of its own, so that the caller can close the recorder without holding
    // the lock during a close that may take a while.
    std::shared_ptr<MicrophoneRecorder> current_recorder() {
        std::lock_guard lock(recorder_mutex);
        return recorder;
    }

    void capture() override;
    // Records the next block into the frames (FrameSource's step); an error ends reading with
    // its status, unless a stop was asked for.
    FillResult fill(MicrophoneRecorder& from, NormalizedFrames& frames);
};

void MacMicrophoneCaptureWorker::Shared::capture() {
    const std::string& key = device.name;
    std::shared_ptr<MicrophoneRecorder> own;
    try {
        // Thrown inside the try so that a missing provider is reported as a status like a failed
        // opening, and does not leave the function as an exception.
        if (!provider) throw std::runtime_error(COREAUDIO_NOT_INSTALLED_MESSAGE);
        own = provider->open_recorder(device.backend_id.value_or(""), MAC_NATIVE_SAMPLE_RATE, 1,
                                      MAC_MICROPHONE_BLOCK_FRAMES);
        if (!own) throw std::runtime_error("no recorder");
    } catch (const std::exception& error) {
        report(key + ": microphone access failed: " + error.what() + ". Check Privacy & Security > Microphone.");
        return;
    }
    {
        // Published before the stop flag is tested, while request_stop() sets the flag before it
        // looks for a recorder. In whatever order the two threads run, at least one of them sees
        // the other's step and closes it.
        std::lock_guard lock(recorder_mutex);
        recorder = own;
    }
    // A stop requested while the recorder was being opened found nothing to leave.
    if (stop.is_set()) close_quietly(own);

    NormalizedFrames frames(core::SAMPLE_RATE, core::FRAME_MS);
    frames.use_format(NativeFormat{.sample_rate = MAC_NATIVE_SAMPLE_RATE, .channels = 1,
                                   .sample_format = PcmSampleFormat::float32});
    // The source refers to the recorder and the frames, so both must outlive it; all three are
    // locals of this function.
    FrameSource source(frames, [&](std::optional<double>) { return fill(*own, frames); });
    std::optional<AudioSegmenter> segmenter = build_segmenter_while_reading(source);
    // The published reference stays behind on this path, pointing to a closed recorder, until
    // stop() drops it.
    if (!segmenter) {
        close_quietly(own);
        return;
    }

    SegmenterFeed feed(*segmenter, gate, on_activity);
    bool failed = false;
    feed_frames(feed, source.reader(), [&](const std::string& error) {
        failed = true;
        if (!stop.is_set()) report(key + ": CoreAudio read error: " + error);
    });
    // After a failure the frames still queued are dropped before the tail is fed.
    if (failed) frames.discard_queued();
    feed_tail(feed, frames, [&](const std::string& error) { report(key + ": microphone tail error: " + error); });
    // Left once more at the end (a stop may have left it already); errors of that exit are ignored.
    close_quietly(own);
    std::lock_guard lock(recorder_mutex);
    // stop() may have cleared it already, hence the comparison.
    if (recorder == own) recorder.reset();
}

// One step of reading: `read` when a block was added, `quiet` when the recorder had nothing,
// `ended` after a stop or an error.
FillResult MacMicrophoneCaptureWorker::Shared::fill(MicrophoneRecorder& from, NormalizedFrames& frames) {
    if (stop.is_set()) return FillResult::ended;
    try {
        const RecordedBlock block = from.record(MAC_MICROPHONE_BLOCK_FRAMES);
        // Taken right after the blocking read returns, so it marks the end of the block and not
        // its beginning.
        const double read_at = core::wall_clock_seconds();
        const int channels = std::max(1, block.channels);
        if (block.frames <= 0 || block.samples.empty()) {
            // The pause waits on the stop flag, so a stop cuts it short and ends the reading.
            return stop.wait_for(std::chrono::duration<double>(EMPTY_BLOCK_PAUSE_SECONDS)) ? FillResult::ended
                                                                                          : FillResult::quiet;
        }
        // A recorder that gives more channels than asked: read as what it is, not as longer mono.
        frames.use_format(NativeFormat{.sample_rate = MAC_NATIVE_SAMPLE_RATE, .channels = channels,
                                       .sample_format = PcmSampleFormat::float32});
        frames.add(float_bytes(block, channels), read_at);
        return FillResult::read;
    } catch (const std::exception& error) {
        // Closing the recorder makes a waiting record() throw; with the stop flag set that is the
        // normal way out and gives no status.
        if (!stop.is_set()) report(device.name + ": CoreAudio read error: " + error.what());
        return FillResult::ended;
    }
}

MacMicrophoneCaptureWorker::MacMicrophoneCaptureWorker(CaptureDevice device,
                                                       std::shared_ptr<MacMicrophoneProvider> provider,
                                                       BatchCallback on_batch, ActivityCallback on_activity,
                                                       StatusCallback on_status)
    : MacMicrophoneCaptureWorker(std::make_shared<Shared>(std::move(device), std::move(provider), std::move(on_batch),
                                                          std::move(on_activity), std::move(on_status))) {}

// The base is initialised first and must get a copy: moving the pointer there would leave shared_
// empty.
MacMicrophoneCaptureWorker::MacMicrophoneCaptureWorker(std::shared_ptr<Shared> shared)
    : ThreadedCaptureWorker(shared), shared_(std::move(shared)) {}

MacMicrophoneCaptureWorker::~MacMicrophoneCaptureWorker() = default;

// Index 2 gives "tindrel-coreaudio-2", a device without an index "tindrel-coreaudio-none".
std::string MacMicrophoneCaptureWorker::thread_name() const {
    const auto& index = shared_->device.index;
    return "tindrel-coreaudio-" + (index ? std::to_string(*index) : std::string("none"));
}

// The flag must be set before the close, or fill() would take the read that the close breaks off
// for a real error and report it.
void MacMicrophoneCaptureWorker::request_stop() {
    shared_->stop.set();
    close_quietly(shared_->current_recorder());
}

void MacMicrophoneCaptureWorker::stop() {
    stop_capture_thread(JOIN_LIMIT, {}, "CoreAudio");
    std::lock_guard lock(shared_->recorder_mutex);
    // Drops only this reference; capture() holds its own, so a recorder still in use there is not
    // destroyed.
    shared_->recorder.reset();
}

}  // namespace tindrel::audio
