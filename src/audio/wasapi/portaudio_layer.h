#pragma once

// The thin platform layer of the Windows capture backend: PortAudio with its WASAPI host API, as
// the backend logic needs it. The logic talks only to these interfaces, so it also runs against a
// fake layer; the real one (portaudio_library_layer.h) loads PortAudio at run time, so that a
// missing library is a clear error when capture starts and not a program that cannot launch.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tindrel::audio {

// What the layer reports of one device. Numbers are kept as reported (a layer may report a rate
// that is not a number, or an index that is not whole); the backend checks them where it uses them.
struct PortAudioDeviceRecord {
    std::optional<double> index{};  // the PortAudio device index
    std::optional<std::string> name{};
    std::optional<double> max_input_channels{};
    std::optional<double> default_sample_rate{};
    std::optional<double> host_api{};  // the index of the device's host API
    bool is_loopback = false;          // an input that records what an output endpoint plays
    std::optional<bool> is_default{};  // set by a layer that marks default devices itself
};

struct PortAudioHostApiRecord {
    std::optional<double> index{};
    std::optional<double> default_input_device{};  // -1 or absent: none
};

// One open input stream of 16-bit signed integer samples.
class PortAudioStream {
public:
    virtual ~PortAudioStream() = default;
    // Blocks until `frames` frames of interleaved little-endian samples have arrived and returns
    // them; an input overflow is not an error (the data is returned). Throws when the stream fails
    // or has been closed.
    virtual std::vector<std::uint8_t> read(int frames) = 0;
    // Frames that can be read now without waiting; absent when the layer cannot tell.
    virtual std::optional<long> read_available() { return std::nullopt; }
    // Stops and closes the stream. Safe from any thread, also while read() blocks on another one
    // (that read then fails, and nothing it uses is freed under it); a second call does nothing.
    virtual void close() = 0;
};

// One initialised PortAudio instance. Instances are independent: terminating one closes only
// the streams it opened.
class PortAudioInstance {
public:
    virtual ~PortAudioInstance() = default;
    // The WASAPI host API; throws (with PortAudio's own text) when WASAPI is not available.
    virtual PortAudioHostApiRecord wasapi_host_api() = 0;
    // Every device of the WASAPI host API, loopback devices included, as the system has them now.
    virtual std::vector<PortAudioDeviceRecord> wasapi_devices() = 0;
    // The system-wide default input of any host API; absent or a throw when there is none.
    virtual std::optional<PortAudioDeviceRecord> default_input_device() { return std::nullopt; }
    // The loopback device of the default output; absent or a throw when there is none.
    virtual std::optional<PortAudioDeviceRecord> default_loopback_device() { return std::nullopt; }
    // Opens and starts an input stream; throws when the device does not accept the format.
    virtual std::shared_ptr<PortAudioStream> open_input_stream(int device_index, int channels, int sample_rate,
                                                               int frames_per_buffer) = 0;
    // Closes what this instance opened and releases it. Safe from any thread, also while one of
    // its streams is being read; a second call does nothing.
    virtual void terminate() = 0;
};

class PortAudioLayer {
public:
    virtual ~PortAudioLayer() = default;
    // A new instance; throws when PortAudio cannot be initialised.
    virtual std::shared_ptr<PortAudioInstance> initialise() = 0;
    // PortAudio's version as it tells it.
    virtual std::string version_text() { return "PortAudio"; }
};

// Gives the layer, or none when it is not installed. Called at the first use, never by a
// constructor, so that making a backend opens nothing.
using PortAudioLayerLoader = std::function<std::shared_ptr<PortAudioLayer>()>;

// The layer of this build: on Windows PortAudio loaded once from beside the program or the search
// path (none when it cannot be loaded); none on every other system.
std::shared_ptr<PortAudioLayer> load_portaudio_layer();

// The text of the error that a missing layer gives.
extern const char* const WASAPI_NOT_INSTALLED_MESSAGE;
// The same error for a PortAudio that loads but cannot serve capture, naming why.
std::string wasapi_not_installed_message(const std::string& reason);

}  // namespace tindrel::audio
