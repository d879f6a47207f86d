#include "audio/wasapi/windows_wasapi_worker.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "audio/audio_segmenter.h"
#include "audio/internal/capture_thread.h"
#include "audio/internal/feed_segmenter.h"
#include "audio/internal/normalized_frames.h"
#include "audio/wasapi/wasapi_devices.h"
#include "core/numbers.h"
#include "core/wall_clock.h"

namespace tindrel::audio {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds JOIN_LIMIT = 2s;
// How often a reader waiting for a quiet loopback device to deliver looks again.
constexpr double QUIET_POLL_SECONDS = 0.01;

// Frames in one read: 30 ms of the opened format.
int frames_per_read(int rate, int frame_ms) {
    const std::optional<long long> frames = core::try_round_half_even(static_cast<double>(rate) * frame_ms / 1000.0);
    return static_cast<int>(std::clamp<long long>(frames.value_or(1), 1, 1 << 24));
}

}  // namespace

// Everything the capture thread touches: it may outlive the worker object when it was given up on.
struct WindowsWasapiCaptureWorker::Shared : CaptureThreadState {
    Shared(CaptureDevice device_, int sample_rate_, int channels_, int frame_ms_, BatchCallback on_batch,
           ActivityCallback on_activity_, StatusCallback on_status_, PortAudioLayerLoader loader_)
        : CaptureThreadState(std::move(device_), std::move(on_batch), std::move(on_activity_), std::move(on_status_)),
          sample_rate(sample_rate_),
          channels(channels_),
          frame_ms(frame_ms_),
          loader(std::move(loader_)) {}

    const int sample_rate;  // wanted
    const int channels;     // wanted
    const int frame_ms;
    const PortAudioLayerLoader loader;

    // The stream and instance of the capture; a stop closes and terminates them from its thread.
    std::mutex resource_mutex;
    std::shared_ptr<PortAudioInstance> instance;  // guarded by resource_mutex
    std::shared_ptr<PortAudioStream> stream;      // guarded by resource_mutex

    void capture() override;
    std::shared_ptr<PortAudioStream> open(PortAudioInstance& instance, int rate, int channel_count);
    // Reads what the device delivers next into the frames (FrameSource's step).
    FillResult fill(PortAudioStream& stream, NormalizedFrames& frames, int rate, int read_frames,
                    std::optional<double> give_up_at);
    void close_stream_quietly();
    void terminate_instance_quietly();
    void release();
};

std::shared_ptr<PortAudioStream> WindowsWasapiCaptureWorker::Shared::open(PortAudioInstance& opened_instance,
                                                                         int rate, int channel_count) {
    if (!device.index) throw std::runtime_error(device.name + ": invalid WASAPI device");
    const std::optional<int> index = core::whole_int(static_cast<double>(*device.index));
    if (!index || *index < 0) throw std::runtime_error(device.name + ": invalid WASAPI device");
    auto opened = opened_instance.open_input_stream(*index, channel_count, rate, frames_per_read(rate, frame_ms));
    if (!opened) throw std::runtime_error(device.name + ": invalid WASAPI device");
    return opened;
}

void WindowsWasapiCaptureWorker::Shared::capture() {
    const std::string& key = device.name;
    std::shared_ptr<PortAudioLayer> layer;
    try {
        layer = loader ? loader() : nullptr;
    } catch (const std::exception& error) {
        report("Could not start " + key + ": " + error.what());
        return;
    }
    if (!layer) {
        report(WASAPI_NOT_INSTALLED_MESSAGE);
        return;
    }

    std::shared_ptr<PortAudioInstance> own_instance;
    std::shared_ptr<PortAudioStream> own_stream;
    int opened_rate = sample_rate;
    int opened_channels = channels;
    try {
        own_instance = layer->initialise();
        if (!own_instance) throw std::runtime_error(key + ": invalid WASAPI device");
        {
            std::lock_guard lock(resource_mutex);
            instance = own_instance;
        }
        try {
            own_stream = open(*own_instance, sample_rate, channels);
        } catch (const std::exception&) {
            opened_rate = device.sample_rate.value_or(48000);
            opened_channels = device.channels.value_or(1);
            own_stream = open(*own_instance, opened_rate, opened_channels);
            report(key + ": using native WASAPI format " + std::to_string(opened_rate) + " Hz, " +
                   std::to_string(opened_channels) + " ch");
        }
    } catch (const std::exception& error) {
        report("Could not start " + key + ": " + error.what());
        release();
        return;
    }
    {
        std::lock_guard lock(resource_mutex);
        stream = own_stream;
    }
    // A stop requested while the stream was being opened found nothing to close.
    if (stop.is_set()) close_stream_quietly();

    NormalizedFrames frames(sample_rate, frame_ms);
    frames.use_format(NativeFormat{.sample_rate = opened_rate, .channels = opened_channels,
                                   .sample_format = PcmSampleFormat::int16});
    const int read_frames = frames_per_read(opened_rate, frame_ms);
    FrameSource source(frames, [&](std::optional<double> give_up_at) {
        return fill(*own_stream, frames, opened_rate, read_frames, give_up_at);
    });
    std::optional<AudioSegmenter> segmenter = build_segmenter_while_reading(source, sample_rate, frame_ms);
    if (!segmenter) {
        release();
        return;
    }
    if (const auto& warning = segmenter->detector_warning()) report(*warning);

    SegmenterFeed feed(*segmenter, gate, on_activity);
    bool frame_failed = false;
    feed_frames(feed, source.reader(), [&](const std::string& error) {
        frame_failed = true;
        report(key + ": capture frame error: " + error);
        stop.set();
    });
    if (frame_failed) frames.discard_queued();
    feed_tail(feed, frames, [&](const std::string& error) { report(key + ": capture tail error: " + error); });
    release();
}

FillResult WindowsWasapiCaptureWorker::Shared::fill(PortAudioStream& from, NormalizedFrames& frames, int rate,
                                                    int read_frames, std::optional<double> give_up_at) {
    if (stop.is_set()) return FillResult::ended;
    try {
        // A loopback device delivers nothing while nothing plays: rather than block in a read,
        // the reader waits for a whole read to arrive only until the moment given.
        if (give_up_at) {
            for (;;) {
                const std::optional<long> available = from.read_available();
                if (!available || *available >= read_frames) break;
                const double now = core::wall_clock_seconds();
                if (now >= *give_up_at) return FillResult::quiet;
                const double wait = std::min(QUIET_POLL_SECONDS, *give_up_at - now);
                if (stop.wait_for(std::chrono::duration<double>(wait))) return FillResult::ended;
            }
        }
        const std::vector<std::uint8_t> data = from.read(read_frames);
        // What waits behind the read is counted before the clock is read: a thread held up
        // between the two then makes the audio look later, never earlier, than it arrived.
        const double behind = static_cast<double>(std::max(0L, from.read_available().value_or(0))) / rate;
        const double read_at = core::wall_clock_seconds();
        if (data.empty()) {
            // Nothing came although the read returned: look again shortly, not at once.
            return stop.wait_for(std::chrono::duration<double>(QUIET_POLL_SECONDS)) ? FillResult::ended
                                                                                   : FillResult::quiet;
        }
        frames.add(data, read_at, behind);
        return FillResult::read;
    } catch (const std::exception& error) {
        // A stop closes the stream under a blocked read: that is the end, not an error.
        if (!stop.is_set()) report(device.name + ": WASAPI read error: " + error.what());
        return FillResult::ended;
    }
}

namespace {

// Runs `step` on what `slot` holds now (under `mutex`), its errors ignored.
template <typename Held, typename Step>
void on_held_quietly(std::mutex& mutex, const std::shared_ptr<Held>& slot, Step step) {
    std::shared_ptr<Held> held;
    {
        std::lock_guard lock(mutex);
        held = slot;
    }
    if (!held) return;
    try {
        step(*held);
    } catch (...) {
    }
}

}  // namespace

void WindowsWasapiCaptureWorker::Shared::close_stream_quietly() {
    on_held_quietly(resource_mutex, stream, [](PortAudioStream& open) { open.close(); });
}

void WindowsWasapiCaptureWorker::Shared::terminate_instance_quietly() {
    on_held_quietly(resource_mutex, instance, [](PortAudioInstance& held) { held.terminate(); });
}

void WindowsWasapiCaptureWorker::Shared::release() {
    close_stream_quietly();
    terminate_instance_quietly();
    std::lock_guard lock(resource_mutex);
    stream.reset();
    instance.reset();
}

WindowsWasapiCaptureWorker::WindowsWasapiCaptureWorker(CaptureDevice device, int sample_rate, int channels,
                                                       int frame_ms, BatchCallback on_batch,
                                                       ActivityCallback on_activity, StatusCallback on_status,
                                                       PortAudioLayerLoader layer_loader)
    : WindowsWasapiCaptureWorker(std::make_shared<Shared>(std::move(device), sample_rate, channels, frame_ms,
                                                          std::move(on_batch), std::move(on_activity),
                                                          std::move(on_status), std::move(layer_loader))) {}

WindowsWasapiCaptureWorker::WindowsWasapiCaptureWorker(std::shared_ptr<Shared> shared)
    : ThreadedCaptureWorker(shared), shared_(std::move(shared)) {}

WindowsWasapiCaptureWorker::~WindowsWasapiCaptureWorker() = default;

std::string WindowsWasapiCaptureWorker::thread_name() const {
    const CaptureDevice& device = shared_->device;
    return "tindrel-wasapi-" + std::string(core::to_text(device.source)) + "-" +
           (device.index ? std::to_string(*device.index) : std::string("none"));
}

void WindowsWasapiCaptureWorker::request_stop() {
    shared_->stop.set();
    shared_->close_stream_quietly();
}

void WindowsWasapiCaptureWorker::stop() {
    // The force step: terminating the instance ends what a closed stream did not.
    stop_capture_thread(JOIN_LIMIT, [shared = shared_] { shared->terminate_instance_quietly(); }, "WASAPI");
    std::lock_guard lock(shared_->resource_mutex);
    shared_->stream.reset();
    shared_->instance.reset();
}

}  // namespace tindrel::audio
