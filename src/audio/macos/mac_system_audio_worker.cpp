/*
 * Carries system-audio payloads from the bridge's delivery thread to the capture thread and turns
 * them into speech segments. The bridge callbacks push into a bounded queue, fill() moves one
 * payload at a time into the normalised frames, and capture() feeds those to the segmenter until
 * fill() reports the end. Both threads and the worker object work on one Shared object. A stop
 * asks the bridge first, then sets the stop flag under the enqueue lock and wakes the queue, so no
 * payload is added while the rest is worked through.
 */
#include "audio/macos/mac_system_audio_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "audio/audio_segmenter.h"
#include "audio/internal/feed_segmenter.h"
#include "audio/internal/normalized_frames.h"
#include "core/constants.h"
#include "core/drop_oldest_queue.h"
#include "core/logging.h"
#include "core/wall_clock.h"

namespace tindrel::audio {

namespace {

using namespace std::chrono_literals;

// Limit of a single join; stop() may spend it twice before it gives the thread up.
constexpr std::chrono::milliseconds JOIN_LIMIT = 3s;
// Upper bound of one wait while capture goes on. After it fill() returns quiet, so the reading
// code regains control even when no payload arrives.
constexpr double QUEUE_WAIT_SECONDS = 0.25;
// Once capture is to end: the queue counts as worked through after staying empty this long.
constexpr double QUEUE_WAIT_ENDING_SECONDS = 0.05;

// A payload with when it arrived.
struct QueuedPayload {
    SystemAudioPayload payload;
    double arrived_at = 0.0;
};

}  // namespace

// State that has to live as long as its last user, worker or capture thread. capture() calls
// weak_from_this(), which works only on an object owned by a shared_ptr, so create it with
// make_shared as the public constructor does.
struct MacSystemAudioCaptureWorker::Shared : CaptureThreadState, std::enable_shared_from_this<Shared> {
    Shared(CaptureDevice device_, BatchCallback on_batch, ActivityCallback on_activity_, StatusCallback on_status_,
           SystemAudioBridgeFactory factory_, DetectorFactory make_detector_)
        : CaptureThreadState(std::move(device_), std::move(on_batch), std::move(on_activity_), std::move(on_status_),
                             std::move(make_detector_)),
          bridge_factory(std::move(factory_)) {}

    const SystemAudioBridgeFactory bridge_factory;
    core::DropOldestQueue<QueuedPayload> queue{SYSTEM_AUDIO_QUEUE_ITEMS};
    // Testing the stop flag and putting an item are one step with respect to request_stop.
    std::mutex enqueue_mutex;
    std::mutex bridge_mutex;
    std::shared_ptr<SystemAudioBridge> bridge;  // under bridge_mutex
    // The stream stopped by itself: capture ends once the queue is worked through.
    std::atomic<bool> stream_ended{false};
    std::mutex stream_error_mutex;
    std::optional<std::string> stream_error;  // under stream_error_mutex

    void enqueue(SystemAudioPayload payload) {
        // Read before the lock is taken, so neither waiting for the lock nor time spent in the
        // queue shifts the arrival time of the audio.
        const double arrived_at = core::wall_clock_seconds();
        std::lock_guard lock(enqueue_mutex);
        // A payload that gets the lock after request_stop() is dropped here; one that got it
        // before is already queued and is still worked through.
        if (stop.is_set()) return;
        queue.push(QueuedPayload{.payload = std::move(payload), .arrived_at = arrived_at});
    }

    void stream_stopped(const std::optional<std::string>& error) {
        {
            std::lock_guard lock(stream_error_mutex);
            stream_error = error;
        }
        // Set after the error is stored, so a capture thread that sees the flag also finds the
        // error text.
        stream_ended = true;
        queue.wake();
    }

    // Either cause merely shortens the waits in fill(); payloads already queued are still read.
    bool ending() const { return stop.is_set() || stream_ended.load(); }

    // Hands out a copy of the pointer, so the caller can use the bridge without holding the mutex,
    // and the bridge stays alive even if stop() resets the member meanwhile.
    std::shared_ptr<SystemAudioBridge> current_bridge() {
        std::lock_guard lock(bridge_mutex);
        return bridge;
    }

    void capture() override;
    // Takes the next payload off the queue into the frames (FrameSource's step). After a stop (or
    // the stream's own end) the queue is worked through until it stays empty for the short wait.
    FillResult fill(NormalizedFrames& frames, std::optional<double> give_up_at);
    void stop_bridge(const std::shared_ptr<SystemAudioBridge>& own, bool report_failure);
};

// Keeps exceptions inside, because capture() still has the tail to feed after this call. After a
// failed start report_failure is false: the start error was already reported, and a second status
// would add nothing.
void MacSystemAudioCaptureWorker::Shared::stop_bridge(const std::shared_ptr<SystemAudioBridge>& own,
                                                      bool report_failure) {
    try {
        own->stop();
    } catch (const std::exception& error) {
        if (report_failure) report(device.name + ": could not finalize system-audio stream: " + error.what());
    } catch (...) {
        if (report_failure) report(device.name + ": could not finalize system-audio stream: unknown error");
    }
}

// Runs the whole life of one stream on the capture thread. Once start() has been tried, each
// return passes through stop_bridge(), because a failed start can leave parts of the stream behind
// in the bridge.
void MacSystemAudioCaptureWorker::Shared::capture() {
    const std::string& key = device.name;
    std::shared_ptr<SystemAudioBridge> own;
    try {
        own = bridge_factory ? std::shared_ptr<SystemAudioBridge>(bridge_factory())
                             : std::make_shared<ScreenCaptureKitBridge>();
        // A factory that returns null joins the path of one that throws, so both end in the same
        // status.
        if (!own) throw std::runtime_error("no ScreenCaptureKit bridge");
    } catch (const std::exception& error) {
        report(std::string("System audio capture is unavailable: ") + error.what() +
               ". Check Privacy & Security > Screen & System Audio Recording.");
        return;
    }
    {
        // A stop requested before the bridge existed reaches it here.
        std::lock_guard lock(bridge_mutex);
        // Published before start(), which can block on the permission answer, so that
        // request_stop() on another thread can reach the bridge and end that wait.
        bridge = own;
        if (stop.is_set()) own->request_stop();
    }
    // The delivery thread reaches the worker only while it exists (it may end before the stream).
    const std::weak_ptr<Shared> weak = weak_from_this();
    try {
        // A strong pointer in these callbacks would close a ring: Shared holds the bridge, the
        // ScreenCaptureKit bridge holds its delegate, and the delegate holds the callbacks.
        own->start(
            [weak](SystemAudioPayload payload) {
                if (const auto shared = weak.lock()) shared->enqueue(std::move(payload));
            },
            [weak](const std::string& message) {
                if (const auto shared = weak.lock()) shared->report("System audio buffer error: " + message);
            },
            [weak](const std::optional<std::string>& error) {
                if (const auto shared = weak.lock()) shared->stream_stopped(error);
            });
    } catch (const std::exception& error) {
        report(std::string("System audio capture is unavailable: ") + error.what() +
               ". Check Privacy & Security > Screen & System Audio Recording.");
        stop_bridge(own, false);
        return;
    }

    // No normaliser until the first payload tells the format.
    NormalizedFrames frames(core::SAMPLE_RATE, core::FRAME_MS);
    // The lambda refers to frames, so frames must be declared before the source and outlive it.
    FrameSource source(frames, [&](std::optional<double> give_up_at) { return fill(frames, give_up_at); });
    std::optional<AudioSegmenter> segmenter = build_segmenter_while_reading(source);
    // Without a segmenter there is nothing to feed a tail to, so just the bridge is closed.
    if (!segmenter) {
        stop_bridge(own, true);
        return;
    }

    SegmenterFeed feed(*segmenter, gate, on_activity);
    bool frame_failed = false;
    feed_frames(
        feed, source.reader(),
        [&](const std::string& error) {
            // Not a status: the thread ends, and the next pass replaces the worker.
            frame_failed = true;
            core::log_quietly(spdlog::level::err, key + ": system-audio capture failed: " + error);
        });
    // After a failed frame the frames still queued are dropped, so that the tail step does not
    // feed them to the segmenter.
    if (frame_failed) frames.discard_queued();
    stop_bridge(own, true);
    feed_tail(feed, frames, [&](const std::string& error) { report(key + ": system-audio tail error: " + error); });
    // Reported last, after the tail has gone through. A stream that ended without an error text
    // gives no status.
    if (stream_ended) {
        std::optional<std::string> error;
        {
            std::lock_guard lock(stream_error_mutex);
            error = stream_error;
        }
        if (error) report(key + ": system-audio stream stopped: " + *error);
    }
}

// Takes at most one payload per call. The result is read when one was taken, quiet when the caller
// may ask again, and ended when capture is ending and the queue stayed empty long enough.
FillResult MacSystemAudioCaptureWorker::Shared::fill(NormalizedFrames& frames, std::optional<double> give_up_at) {
    double wait = ending() ? QUEUE_WAIT_ENDING_SECONDS : QUEUE_WAIT_SECONDS;
    const double now = core::wall_clock_seconds();
    // give_up_at is a wall-clock time in seconds. With 0.25 s allowed and give_up_at 0.1 s ahead
    // the wait is 0.1 s; a time already past gives 0 instead of a negative wait.
    if (give_up_at) wait = std::max(0.0, std::min(wait, *give_up_at - now));
    std::optional<QueuedPayload> item =
        queue.pop_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait)));
    if (!item) {
        // An empty pop is no proof that the queue has run dry, as a near give_up_at can cut the
        // wait to 0.01 s. It counts from 0.045 s on (0.05 × 0.9), which leaves room for a wait
        // that measures slightly short.
        const bool waited_out = core::wall_clock_seconds() - now >= QUEUE_WAIT_ENDING_SECONDS * 0.9;
        return ending() && waited_out ? FillResult::ended : FillResult::quiet;
    }
    const SystemAudioPayload& payload = item->payload;
    // The format is set before the bytes are added, since they must be read in the format they
    // came with. The lower bound of 1 keeps a zero or negative rate or channel count away from the
    // normaliser.
    frames.use_format(NativeFormat{.sample_rate = std::max(1, payload.sample_rate),
                                   .channels = std::max(1, payload.channels),
                                   .sample_format = payload.format});
    frames.add(payload.bytes, item->arrived_at);
    return FillResult::read;
}

MacSystemAudioCaptureWorker::MacSystemAudioCaptureWorker(CaptureDevice device, BatchCallback on_batch,
                                                         ActivityCallback on_activity, StatusCallback on_status,
                                                         SystemAudioBridgeFactory bridge_factory,
                                                         DetectorFactory make_detector)
    : MacSystemAudioCaptureWorker(std::make_shared<Shared>(std::move(device), std::move(on_batch),
                                                           std::move(on_activity), std::move(on_status),
                                                           std::move(bridge_factory), std::move(make_detector))) {}

// The base is initialised first and gets a copy; the move into the member comes after it, so the
// base does not receive an emptied pointer.
MacSystemAudioCaptureWorker::MacSystemAudioCaptureWorker(std::shared_ptr<Shared> shared)
    : ThreadedCaptureWorker(shared), shared_(std::move(shared)) {}

MacSystemAudioCaptureWorker::~MacSystemAudioCaptureWorker() = default;

std::size_t MacSystemAudioCaptureWorker::queued_payloads() const { return shared_->queue.size(); }

// The bridge is asked first and outside the enqueue lock, so a slow bridge does not hold up
// enqueue(). If it throws a std::exception, that is reported and the stop flag is still set.
void MacSystemAudioCaptureWorker::request_stop() {
    if (const auto bridge = shared_->current_bridge()) {
        try {
            bridge->request_stop();
        } catch (const std::exception& error) {
            shared_->report(shared_->device.name + ": could not request system-audio stop: " + error.what());
        }
    }
    {
        // Waits for an enqueue() that has already passed its test to finish its push.
        std::lock_guard lock(shared_->enqueue_mutex);
        shared_->stop.set();
    }
    // Without this a capture thread waiting on an empty queue might notice the stop only after up
    // to 0.25 s.
    shared_->queue.wake();
}

void MacSystemAudioCaptureWorker::stop() {
    stop_capture_thread(JOIN_LIMIT, {}, "system-audio");
    std::lock_guard lock(shared_->bridge_mutex);
    // Gives up the worker's reference only. A capture thread that is still running holds the
    // bridge through its own pointer and can go on to stop it.
    shared_->bridge.reset();
}

}  // namespace tindrel::audio
