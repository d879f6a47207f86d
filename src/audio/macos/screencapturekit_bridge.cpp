/*
 * Wraps the asynchronous ScreenCaptureKit calls in blocking ones and turns sample buffers into
 * interleaved PCM payloads. start() gets the shareable content, makes a stream, adds the audio
 * output and starts capture, waiting for each completion. Buffers then go from the framework's
 * thread through the delegate to extract_audio_payload() and on to the callback. Bridge and
 * delegate share one stop event, which ends the waits and turns away further buffers. A start()
 * that throws can leave the delegate and the stream stored, so stop() has to follow it.
 */
#include "audio/macos/screencapturekit_bridge.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "core/numbers.h"

namespace tindrel::audio {

namespace {

// The waiter sleeps on the stop event, not on the completion, so an answer may be noticed up to
// this much late.
constexpr double WAIT_STEP_SECONDS = 0.05;

// The answer of one completion, set on the framework's thread; it outlives a bridge that gave up.
template <typename Value>
struct Answer {
    OneShotEvent done;
    std::mutex mutex;
    Value value{};
    std::optional<std::string> error;

    // The answer is complete before done is set, so a waiter that sees done can read it at once.
    void set(Value v, std::optional<std::string> e) {
        {
            std::lock_guard lock(mutex);
            value = std::move(v);
            error = std::move(e);
        }
        done.set();
    }
    std::pair<Value, std::optional<std::string>> get() {
        std::lock_guard lock(mutex);
        return {value, error};
    }
};

// Value type for completions that bring nothing but an optional error.
struct NoValue {};

int payload_rate(const std::optional<AudioStreamDescription>& description) {
    if (!description || !description->sample_rate) return 48000;
    const std::optional<int> rate = core::truncated_int(*description->sample_rate);
    return rate && *rate > 0 ? *rate : 48000;
}

// Same rule as the rate, with 2 as the fallback: 1 stays 1, while 0 becomes 2.
int payload_channels(const std::optional<AudioStreamDescription>& description) {
    if (!description || !description->channels_per_frame) return 2;
    const std::optional<int> channels = core::truncated_int(*description->channels_per_frame);
    return channels && *channels > 0 ? *channels : 2;
}

// Channel planes one after another become frames of one sample per channel.
std::vector<std::uint8_t> interleaved(const std::vector<std::uint8_t>& planar, std::size_t channels,
                                      std::size_t width) {
    // Both divisors must be above zero, which the caller ensures. With 16 bytes, 2 channels and a
    // width of 4, a plane has 8 bytes and 2 samples; A0 A1 B0 B1 becomes A0 B0 A1 B1, where B1 (c
    // = 1, i = 1) lands at byte (1 × 2 + 1) × 4 = 12. Bytes at the end of a plane that do not fill
    // a sample are left out.
    const std::size_t plane = planar.size() / channels;
    const std::size_t samples = plane / width;
    std::vector<std::uint8_t> out(samples * channels * width);
    for (std::size_t c = 0; c < channels; ++c) {
        const std::uint8_t* from = planar.data() + c * plane;
        for (std::size_t i = 0; i < samples; ++i)
            std::copy_n(from + i * width, width, out.data() + (i * channels + c) * width);
    }
    return out;
}

}  // namespace

const char* const SCREENCAPTUREKIT_NOT_INSTALLED_MESSAGE =
    "The ScreenCaptureKit bindings are not installed: system-audio capture needs Tindrel's macOS "
    "audio components on macOS 13 or newer.";

// Copies the audio out of the buffer, so the payload does not depend on it afterwards. A failed
// copy throws, which the delegate catches and reports.
SystemAudioPayload extract_audio_payload(const SampleBufferAccess& buffer) {
    const std::optional<AudioStreamDescription> description = buffer.stream_description();
    SystemAudioPayload payload;
    payload.sample_rate = payload_rate(description);
    payload.channels = payload_channels(description);
    // A missing description or missing flags count as 0, which means interleaved int16 below.
    const std::uint32_t flags = description ? description->format_flags.value_or(0) : 0;
    payload.format = (flags & AUDIO_FORMAT_FLAG_IS_FLOAT) ? PcmSampleFormat::float32 : PcmSampleFormat::int16;
    const std::size_t length = buffer.data_length();
    payload.bytes.resize(length);
    // An empty buffer skips the copy and gives a payload without bytes, which the delegate does
    // not pass on.
    if (length > 0) {
        const int status = buffer.copy_data(payload.bytes.data(), length);
        if (status != 0) throw std::runtime_error("CMBlockBufferCopyDataBytes failed: " + std::to_string(status));
    }
    // With a single channel both layouts are the same, so there is nothing to rearrange.
    if ((flags & AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED) && payload.channels > 1) {
        const std::size_t width = payload.format == PcmSampleFormat::float32 ? 4 : 2;
        payload.bytes = interleaved(payload.bytes, static_cast<std::size_t>(payload.channels), width);
    }
    return payload;
}

ScreenCaptureDelegateOwner::ScreenCaptureDelegateOwner(std::shared_ptr<OneShotEvent> bridge_stop,
                                                       PayloadCallback callback, BridgeErrorCallback error_callback,
                                                       StreamStoppedCallback stopped_callback)
    : bridge_stop_(std::move(bridge_stop)),
      callback_(std::move(callback)),
      error_callback_(std::move(error_callback)),
      stopped_callback_(std::move(stopped_callback)) {}

// Runs on the framework's delivery thread. The lock is held through the payload callback, so
// close_delivery() cannot return in the middle of a delivery.
void ScreenCaptureDelegateOwner::did_output_sample_buffer(const SampleBufferAccess& buffer, bool is_audio) {
    if (!is_audio) return;
    std::lock_guard lock(delivery_mutex_);
    if (delivery_closed_ || bridge_stop_->is_set()) return;
    std::optional<std::string> failure;
    try {
        SystemAudioPayload payload = extract_audio_payload(buffer);
        if (!payload.bytes.empty() && callback_) callback_(std::move(payload));
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown error";
    }
    // Only the first failure is told, so a run of bad buffers does not flood the status. Later
    // buffers are still tried, and good ones still delivered.
    if (!failure || reported_audio_error_) return;
    reported_audio_error_ = true;
    if (!error_callback_) return;
    try {
        error_callback_(*failure);
    } catch (...) {
        // The delivery thread belongs to the framework: nothing may escape into it.
    }
}

void ScreenCaptureDelegateOwner::did_stop_with_error(const std::optional<std::string>& error) {
    bool tell = false;
    {
        std::lock_guard lock(delivery_mutex_);
        // A stop the bridge asked for is no news to anyone.
        tell = !bridge_stop_->is_set() && !delivery_closed_ && !reported_stop_;
        reported_stop_ = true;
        // Comes after tell is worked out, because the event set here would otherwise look like a
        // stop the bridge asked for. From now on further buffers are dropped and a start() still
        // waiting gives up.
        bridge_stop_->set();
    }
    // The lock is released by now, so the receiver may call the bridge's request_stop(), which
    // needs it in close_delivery().
    if (!tell || !stopped_callback_) return;
    try {
        stopped_callback_(error);
    } catch (...) {
    }
}

// Waits for a delivery in progress; after the return no further payload reaches the callback.
void ScreenCaptureDelegateOwner::close_delivery() {
    std::lock_guard lock(delivery_mutex_);
    delivery_closed_ = true;
}

// True means the completion came; false means stop or timeout, which the caller tells apart by
// looking at the stop event.
bool wait_for_native_completion(const OneShotEvent& completion, const OneShotEvent& stop, double timeout_seconds) {
    using Clock = std::chrono::steady_clock;
    // A steady clock keeps the limit right when the system time is changed.
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds));
    while (!completion.is_set()) {
        if (Clock::now() >= deadline) return false;
        // Looks at the completion once more, as it may have come after the loop's test; an answer
        // that is there wins over the stop.
        if (stop.is_set()) return completion.is_set();
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        // Never sleeps past the deadline: with 0.02 s left it waits 0.02 s, not 0.05. The lower
        // bound of 0 covers a deadline that passed since the test above.
        stop.wait_for(std::chrono::duration<double>(std::min(WAIT_STEP_SECONDS, std::max(0.0, left))));
    }
    return true;
}

struct ScreenCaptureKitBridge::State {
    std::shared_ptr<ScreenCaptureNative> native;
    BridgeTimings timings;
    std::shared_ptr<OneShotEvent> stop = std::make_shared<OneShotEvent>();
    std::mutex mutex;
    std::shared_ptr<NativeCaptureStream> stream;       // under mutex
    std::shared_ptr<ScreenCaptureDelegateOwner> owner;  // under mutex

    // Drops the bridge's references only; a completion that holds the stream keeps it alive.
    void forget() {
        std::lock_guard lock(mutex);
        stream.reset();
        owner.reset();
    }
};

ScreenCaptureKitBridge::ScreenCaptureKitBridge(std::shared_ptr<ScreenCaptureNative> native, BridgeTimings timings)
    : state_(std::make_shared<State>()) {
    state_->native = native ? std::move(native) : screencapturekit_native();
    state_->timings = timings;
}

// Does not ask the stream to stop; call stop() first.
ScreenCaptureKitBridge::~ScreenCaptureKitBridge() = default;

// May wait start_wait_seconds twice, once for the content and once for the start. It returns
// without an error when a stop came in between, so a normal return does not prove that the stream
// runs.
void ScreenCaptureKitBridge::start(PayloadCallback on_payload, BridgeErrorCallback on_error,
                                   StreamStoppedCallback on_stopped) {
    State& s = *state_;
    // Nothing in the bridge clears the event, so a stopped bridge cannot be started again; a new
    // start needs a new bridge.
    if (s.stop->is_set()) return;
    if (!s.native) throw std::runtime_error(SCREENCAPTUREKIT_NOT_INSTALLED_MESSAGE);
    s.native->load();
    auto owner = std::make_shared<ScreenCaptureDelegateOwner>(s.stop, std::move(on_payload), std::move(on_error),
                                                              std::move(on_stopped));
    {
        std::lock_guard lock(s.mutex);
        // Stored before the first wait, so request_stop() can already close delivery during it.
        s.owner = owner;
    }

    auto content = std::make_shared<Answer<std::shared_ptr<ShareableContent>>>();
    s.native->request_shareable_content(
        [content](std::shared_ptr<ShareableContent> answer, std::optional<std::string> error) {
            content->set(std::move(answer), std::move(error));
        });
    if (!wait_for_native_completion(content->done, *s.stop, s.timings.start_wait_seconds)) {
        if (s.stop->is_set()) return;
        throw std::runtime_error("Timed out while requesting ScreenCaptureKit permission");
    }
    const auto [displays, content_error] = content->get();
    if (content_error) throw std::runtime_error(*content_error);
    if (s.stop->is_set()) return;
    if (!displays || displays->display_count() == 0) throw std::runtime_error("ScreenCaptureKit did not return a display");

    std::shared_ptr<NativeCaptureStream> stream = s.native->make_stream(*displays, SystemAudioStreamConfiguration{}, owner);
    if (!stream) throw std::runtime_error("could not add ScreenCaptureKit audio output");
    const AddOutputResult added = stream->add_audio_output();
    if (!added.success) throw std::runtime_error(added.error.value_or("could not add ScreenCaptureKit audio output"));
    // The stream has not been started yet, so letting go of it is enough.
    if (s.stop->is_set()) {
        s.forget();
        return;
    }
    {
        std::lock_guard lock(s.mutex);
        // Stored before capture is started, so stop() can still stop the stream when the wait
        // below times out or fails.
        s.stream = stream;
    }

    auto started = std::make_shared<Answer<NoValue>>();
    stream->start_capture([started](std::optional<std::string> error) { started->set(NoValue{}, std::move(error)); });
    if (!wait_for_native_completion(started->done, *s.stop, s.timings.start_wait_seconds)) {
        // The event may also have been set by the delegate, for a stream that ended by itself;
        // that news travels through the stopped callback and not as an exception.
        if (s.stop->is_set()) return;
        throw std::runtime_error("Timed out while starting ScreenCaptureKit");
    }
    if (const auto error = started->get().second) throw std::runtime_error(*error);
}

// The event is set first, which ends the waits in start(). The delegate is called without the
// state mutex, since close_delivery() can block for the length of a running delivery.
void ScreenCaptureKitBridge::request_stop() {
    state_->stop->set();
    std::shared_ptr<ScreenCaptureDelegateOwner> owner;
    {
        std::lock_guard lock(state_->mutex);
        owner = state_->owner;
    }
    if (owner) owner->close_delivery();
}

// Works after a failed or unfinished start() as well, and a repeated call finds no stream left to
// stop.
void ScreenCaptureKitBridge::stop() {
    request_stop();
    std::shared_ptr<NativeCaptureStream> stream;
    {
        std::lock_guard lock(state_->mutex);
        stream = state_->stream;
    }
    if (stream) {
        auto stopped = std::make_shared<Answer<NoValue>>();
        // The completion holds the stream, and so the delegate and what the delivery thread
        // touches, until the framework has stopped it; a stop that never completes keeps them.
        stream->stop_capture([stopped, keep = stream](std::optional<std::string> error) {
            stopped->set(NoValue{}, std::move(error));
        });
        // Bounded, so a framework that does not answer cannot hold the caller for good.
        stopped->done.wait_for(std::chrono::duration<double>(state_->timings.stop_wait_seconds));
    }
    state_->forget();
}

}  // namespace tindrel::audio
