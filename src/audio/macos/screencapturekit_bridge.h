#pragma once

// The system audio of macOS, through a ScreenCaptureKit screen stream over the first display with
// audio on, the program's own sound left out and a video part as small as the framework allows.
//
// ScreenCaptureKitBridge holds the steps of a capture start (permission, display, stream, audio
// output, start) with their waits, the stop, and what the delivery thread does with each sample
// buffer. The operating-system calls sit behind ScreenCaptureNative, whose real form is the
// Objective-C++ file of the macOS build; everything else builds and runs on every system, against
// a fake native layer in tests.
//
// What the delivery thread touches (ScreenCaptureDelegateOwner) is held by the native delegate
// object, and the stream keeps that delegate until its stop has completed: for the rest of the
// process when the stop never completes.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/internal/one_shot_event.h"
#include "audio/pcm_frame_normalizer.h"

namespace tindrel::audio {

// One buffer of system audio: interleaved samples of `channels` channels.
struct SystemAudioPayload {
    std::vector<std::uint8_t> bytes;
    int sample_rate = 48000;
    int channels = 2;
    PcmSampleFormat format = PcmSampleFormat::float32;
};

// On the delivery thread.
using PayloadCallback = std::function<void(SystemAudioPayload)>;
using BridgeErrorCallback = std::function<void(const std::string&)>;
// The stream stopped by itself (not after a stop of the bridge), with the error it gave if any.
using StreamStoppedCallback = std::function<void(const std::optional<std::string>& error)>;

// What the system-audio worker needs of a bridge. A bridge serves one capture.
class SystemAudioBridge {
public:
    virtual ~SystemAudioBridge() = default;
    // Blocks until capture runs; returns quietly when a stop was requested while starting; throws
    // std::runtime_error when capture cannot be started.
    virtual void start(PayloadCallback on_payload, BridgeErrorCallback on_error = {},
                       StreamStoppedCallback on_stopped = {}) = 0;
    // Sets the stop flag and returns at once.
    virtual void request_stop() {}
    // Stops capture and waits for it a bounded time.
    virtual void stop() = 0;
};

using SystemAudioBridgeFactory = std::function<std::unique_ptr<SystemAudioBridge>()>;

// The format flags the extraction reads (the values CoreAudio gives them).
inline constexpr std::uint32_t AUDIO_FORMAT_FLAG_IS_FLOAT = 1U << 0;
inline constexpr std::uint32_t AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED = 1U << 5;

// A buffer's stream description as the platform reports it; any field may be missing.
struct AudioStreamDescription {
    std::optional<double> sample_rate{};
    std::optional<double> channels_per_frame{};
    std::optional<std::uint32_t> format_flags{};
};

// One sample buffer while it is being delivered.
class SampleBufferAccess {
public:
    virtual ~SampleBufferAccess() = default;
    virtual std::optional<AudioStreamDescription> stream_description() const = 0;
    // The length of the buffer's data block (0 without one).
    virtual std::size_t data_length() const = 0;
    // Copies `length` bytes from offset 0 into `destination`; the copy's status, 0 on success.
    virtual int copy_data(std::uint8_t* destination, std::size_t length) const = 0;
};

// The buffer as a payload: a rate that is missing, 0 or not a usable number is 48000, a channel
// count that is missing or 0 is 2, the float flag gives float32 (else int16); channels that come
// one after another are interleaved (a part frame at the end of each is dropped). Throws
// "CMBlockBufferCopyDataBytes failed: {status}" when the copy fails.
SystemAudioPayload extract_audio_payload(const SampleBufferAccess& buffer);

// The stream's configuration: audio on, the program's own sound off, minimal video.
struct SystemAudioStreamConfiguration {
    bool captures_audio = true;
    bool excludes_current_process_audio = true;
    int sample_rate = 48000;
    int channel_count = 2;
    bool shows_cursor = false;
    int width = 2;
    int height = 2;
    int queue_depth = 3;
    bool operator==(const SystemAudioStreamConfiguration&) const = default;
};

// What one start of a bridge hands the delivery thread (made anew by every start).
class ScreenCaptureDelegateOwner {
public:
    ScreenCaptureDelegateOwner(std::shared_ptr<OneShotEvent> bridge_stop, PayloadCallback callback,
                               BridgeErrorCallback error_callback, StreamStoppedCallback stopped_callback);

    // The sample-buffer message: a non-audio buffer, or any after a stop, is ignored; the first
    // error of extraction or of the callback goes to the error callback, later ones are dropped.
    void did_output_sample_buffer(const SampleBufferAccess& buffer, bool is_audio);
    // The stop message: sets the bridge's stop flag; a stream that stopped by itself is told to
    // the stopped callback (once).
    void did_stop_with_error(const std::optional<std::string>& error);
    // From the bridge's stop: returns once no delivery is under way; none reaches the payload
    // callback afterwards.
    void close_delivery();

private:
    std::shared_ptr<OneShotEvent> bridge_stop_;
    PayloadCallback callback_;
    BridgeErrorCallback error_callback_;
    StreamStoppedCallback stopped_callback_;
    std::mutex delivery_mutex_;
    bool delivery_closed_ = false;     // under delivery_mutex_
    bool reported_audio_error_ = false;  // under delivery_mutex_
    bool reported_stop_ = false;         // under delivery_mutex_
};

// The platform's shareable content (the displays that may be recorded).
class ShareableContent {
public:
    virtual ~ShareableContent() = default;
    virtual std::size_t display_count() const = 0;
};

using ShareableContentCompletion =
    std::function<void(std::shared_ptr<ShareableContent> content, std::optional<std::string> error)>;
using CaptureCompletion = std::function<void(std::optional<std::string> error)>;

struct AddOutputResult {
    bool success = false;
    std::optional<std::string> error{};
};

// One screen stream, with its delegate object (a TindrelStreamOutput on macOS).
class NativeCaptureStream {
public:
    virtual ~NativeCaptureStream() = default;
    // Adds the delegate object as the stream's audio output on the framework's own queue.
    virtual AddOutputResult add_audio_output() = 0;
    // The completions run on a thread of the framework, possibly never.
    virtual void start_capture(CaptureCompletion done) = 0;
    virtual void stop_capture(CaptureCompletion done) = 0;
};

class ScreenCaptureNative {
public:
    virtual ~ScreenCaptureNative() = default;
    // Loads ScreenCaptureKit, CoreMedia, CoreAudio and the object runtime; throws
    // SCREENCAPTUREKIT_NOT_INSTALLED_MESSAGE when they are not there (or the system is too old).
    virtual void load() = 0;
    // Asks for the displays (desktop windows excluded, on-screen windows only); the answer waits
    // for the recording permission and comes on another thread.
    virtual void request_shareable_content(ShareableContentCompletion done) = 0;
    // The stream over the content's first display, excluding no window, with the configuration and
    // a delegate object made with `owner`.
    virtual std::shared_ptr<NativeCaptureStream> make_stream(const ShareableContent& content,
                                                             const SystemAudioStreamConfiguration& configuration,
                                                             std::shared_ptr<ScreenCaptureDelegateOwner> owner) = 0;
};

extern const char* const SCREENCAPTUREKIT_NOT_INSTALLED_MESSAGE;

// The native layer of this build: ScreenCaptureKit on macOS; elsewhere one whose load() throws
// the not-installed error.
std::shared_ptr<ScreenCaptureNative> screencapturekit_native();

// The waiting rule of the bridge: until `completion` is set, wait on `stop` in steps of at most
// 0.05 s. False once `timeout_seconds` have passed; when the stop is set, whether the completion
// came by then; true once it came.
bool wait_for_native_completion(const OneShotEvent& completion, const OneShotEvent& stop, double timeout_seconds);

// How long the bridge waits for the framework: the permission answer and the capture start
// 20 s each, the stop 3 s.
struct BridgeTimings {
    double start_wait_seconds = 20.0;
    double stop_wait_seconds = 3.0;
};

class ScreenCaptureKitBridge final : public SystemAudioBridge {
public:
    // `native` is the platform layer (this build's own when absent).
    explicit ScreenCaptureKitBridge(std::shared_ptr<ScreenCaptureNative> native = nullptr, BridgeTimings timings = {});
    ~ScreenCaptureKitBridge() override;

    void start(PayloadCallback on_payload, BridgeErrorCallback on_error = {},
               StreamStoppedCallback on_stopped = {}) override;
    void request_stop() override;
    // Sets the stop flag; a stream that exists is asked to stop, waited for up to 3 s (an error
    // ignored), then forgotten.
    void stop() override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tindrel::audio
