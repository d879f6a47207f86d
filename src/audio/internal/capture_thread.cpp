/*
 * Runs a capture worker's thread from start to stop and builds the segmenter it feeds. Starting a
 * worker runs its state's capture() on a named thread, and that body can build the segmenter
 * directly or while its source keeps reading. Stopping requests the end, joins, forces, joins
 * again if needed and closes the gate, in that order.
 */
#include "audio/internal/capture_thread.h"

#include <exception>

#include "core/logging.h"
#include "core/wall_clock.h"

namespace tindrel::audio {

std::optional<AudioSegmenter> build_capture_segmenter(const CaptureDevice& device, int sample_rate, int frame_ms,
                                                      const std::function<void(const std::string&)>& report,
                                                      const DetectorFactory& make_detector) {
    // Covers both the detector factory and the segmenter's constructor, so a standard exception
    // from either becomes a status text and an empty result.
    try {
        SegmenterOptions options;
        options.device_name = device.name;
        options.config.sample_rate = sample_rate;
        options.config.frame_ms = frame_ms;
        if (make_detector) options.speech_detector = make_detector();
        return AudioSegmenter(device.source, std::move(options));
    } catch (const std::exception& error) {
        if (report) report("Could not start " + device.name + ": " + error.what());
        return std::nullopt;
    }
}

CaptureThreadState::CaptureThreadState(CaptureDevice device_, BatchCallback on_batch, ActivityCallback on_activity_,
                                       StatusCallback on_status_, DetectorFactory make_detector_)
    : device(std::move(device_)),
      gate(std::move(on_batch)),
      on_activity(std::move(on_activity_)),
      on_status(std::move(on_status_)),
      make_detector(std::move(make_detector_)) {}

void CaptureThreadState::report(const std::string& text) const {
    if (!on_status) return;
    try {
        on_status(text);
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, "status callback of " + device.name + " failed: " + error.what());
    } catch (...) {
        core::log_quietly(spdlog::level::err, "status callback of " + device.name + " failed");
    }
}

std::optional<AudioSegmenter> CaptureThreadState::build_segmenter(int sample_rate, int frame_ms) const {
    return build_capture_segmenter(device, sample_rate, frame_ms, [this](const std::string& text) { report(text); },
                                   make_detector);
}

std::optional<AudioSegmenter> CaptureThreadState::build_segmenter_while_reading(FrameSource& source, int sample_rate,
                                                                                 int frame_ms) const {
    // Shared between the builder thread and the reading loop; the mutex guards both the result and
    // the flag.
    struct Built {
        std::mutex mutex;
        std::optional<AudioSegmenter> segmenter;
        bool done = false;
    };
    auto built = std::make_shared<Built>();
    // Joined below whatever happens, so the body may use this state.
    core::DaemonThread builder("tindrel-segmenter-" + std::string(core::to_text(device.source)),
                               [this, built, sample_rate, frame_ms] {
                                   // Built before the lock is taken, so the loop's check of the
                                   // flag never waits for the model to load.
                                   std::optional<AudioSegmenter> segmenter = build_segmenter(sample_rate, frame_ms);
                                   std::lock_guard lock(built->mutex);
                                   built->segmenter = std::move(segmenter);
                                   built->done = true;
                               });
    constexpr double READ_STEP_SECONDS = 0.05;
    const auto done = [&] {
        std::lock_guard lock(built->mutex);
        return built->done;
    };
    while (!done()) {
        // Each fill gets a deadline 0.05 s ahead, so the loop can check for the finished segmenter
        // between reads. A source that ends stops the reading, but the build is still awaited and
        // its result returned.
        if (source.fill(core::wall_clock_seconds() + READ_STEP_SECONDS) == FillResult::ended) break;
    }
    builder.join();
    std::lock_guard lock(built->mutex);
    return std::move(built->segmenter);
}

void CaptureThread::start(const std::string& name, std::function<void()> body) {
    std::lock_guard lock(mutex_);
    // The flag stays set after the thread is handed over for joining, so a stopped worker cannot
    // be started again.
    if (started_) return;
    started_ = true;
    thread_ = std::make_unique<core::DaemonThread>(name, std::move(body));
}

bool CaptureThread::is_alive() const {
    std::lock_guard lock(mutex_);
    return thread_ && thread_->is_alive();
}

bool CaptureThread::join_and_close(std::chrono::milliseconds each_join, const std::function<void()>& force,
                                   BatchCallbackGate& gate) {
    std::unique_ptr<core::DaemonThread> thread;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock and joined without it, so is_alive() does not block during the
        // joins. From here on it returns false, even if the thread still runs.
        thread = std::move(thread_);
    }
    bool ended = !thread || thread->join_for(each_join);
    // Runs even when the first join succeeded, so it must cope with a thread that has already
    // ended.
    if (force) {
        try {
            force();
        } catch (...) {
        }
    }
    // The joins can take twice the given time: 2000 ms for each means up to 4 s, plus the force
    // step.
    if (!ended) ended = thread->join_for(each_join);
    // Closed last, so batches flushed during the joins still get through. It also waits for a
    // callback in progress, without a time limit.
    gate.close();
    return ended;
}

void ThreadedCaptureWorker::start() {
    thread_.start(thread_name(), [state = state_] { state->capture(); });
}

void ThreadedCaptureWorker::stop_capture_thread(std::chrono::milliseconds each_join, const std::function<void()>& force,
                                                const std::string& what) {
    request_stop();
    // The report follows the closing of the gate, so its words about disabled callbacks are
    // already true.
    if (!thread_.join_and_close(each_join, force, state_->gate)) {
        state_->report(state_->device.name + ": " + what +
                       " capture thread did not stop; late audio callbacks were disabled");
    }
}

}  // namespace tindrel::audio
