#pragma once

// The real PortAudio layer, over PortAudio's portable C interface loaded at run time: a missing
// library is an error of the first capture start, never a program that cannot launch. The WASAPI
// extension (the loopback flag, the default loopback device, a device-list refresh) lives in a
// Windows-only file behind WasapiExtension; without it no device is a loopback device.
//
// What PortAudio itself does not give, this layer does:
// - Independent instances. PortAudio counts its initialisations per process and terminating the
//   last one frees every stream. Here an instance remembers the streams it opened; terminating it
//   closes those, and its own Pa_Terminate waits until they are closed.
// - One caller at a time. PortAudio is not safe from several threads at once, so initialise,
//   terminate, the listing, open, start, abort and close all run under one lock of the library;
//   a read never holds it, so a blocked read never holds up a listing or another stream.
// - No free under a reader. Closing a stream from another thread aborts it at once, which ends a
//   blocked read, but the stream is closed (and freed by PortAudio) only once that read has
//   returned. A read that never returns keeps its stream, and its instance's initialisation, for
//   the rest of the process.
// - Today's devices. PortAudio enumerates devices at its first initialisation only. A listing
//   while no other instance is open starts PortAudio afresh and so sees today's devices; while
//   capture streams are open, the WASAPI extension's device-list refresh is used where the
//   PortAudio build offers it. A build without one lists the devices PortAudio found when capture
//   began until every stream has been closed.

#include <portaudio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/wasapi/portaudio_layer.h"

namespace tindrel::audio {

// The entry points of PortAudio's portable interface that the layer uses.
struct PortAudioFunctions {
    decltype(&Pa_Initialize) initialize = nullptr;
    decltype(&Pa_Terminate) terminate = nullptr;
    decltype(&Pa_GetErrorText) error_text = nullptr;
    decltype(&Pa_GetVersionText) version_text = nullptr;
    decltype(&Pa_HostApiTypeIdToHostApiIndex) host_api_type_to_index = nullptr;
    decltype(&Pa_GetHostApiInfo) host_api_info = nullptr;
    decltype(&Pa_HostApiDeviceIndexToDeviceIndex) host_api_device_to_device = nullptr;
    decltype(&Pa_GetDeviceInfo) device_info = nullptr;
    decltype(&Pa_GetDefaultInputDevice) default_input_device = nullptr;
    decltype(&Pa_OpenStream) open_stream = nullptr;
    decltype(&Pa_StartStream) start_stream = nullptr;
    decltype(&Pa_AbortStream) abort_stream = nullptr;
    decltype(&Pa_CloseStream) close_stream = nullptr;
    decltype(&Pa_ReadStream) read_stream = nullptr;
    decltype(&Pa_GetStreamReadAvailable) read_available = nullptr;
};

// Finds every entry point through `symbol` (a loaded library's lookup); throws std::runtime_error
// naming the first one that is missing.
PortAudioFunctions resolve_portaudio_functions(const std::function<void*(const char*)>& symbol);

// The WASAPI host API's own additions to PortAudio. Every call is made under the library's lock.
class WasapiExtension {
public:
    virtual ~WasapiExtension() = default;
    // Whether this PortAudio build offers loopback devices at all (capture of what is played).
    virtual bool offers_loopback() const = 0;
    virtual bool is_loopback(PaDeviceIndex device) = 0;
    // Enumerates the devices anew without closing open streams; false when the build cannot.
    virtual bool update_device_list() = 0;
};

// The WASAPI loopback device that records the output named `output_name`: the loopback device
// named after it with " [Loopback]", else the first loopback device whose name begins with it.
std::optional<PaDeviceIndex> loopback_for_output(const std::vector<PortAudioDeviceRecord>& devices,
                                                 const std::string& output_name);

// The layer over loaded entry points. `extension` may be absent (no WASAPI additions).
std::shared_ptr<PortAudioLayer> make_portaudio_library_layer(PortAudioFunctions functions,
                                                             std::unique_ptr<WasapiExtension> extension);

// The layer the WASAPI backend uses over a loaded PortAudio: that of make_portaudio_library_layer
// when `extension` offers loopback devices. Without them the build cannot capture what the
// computer plays, which counts as the capture package not being installed: every initialise()
// of the layer then throws std::runtime_error with that text, naming the reason.
std::shared_ptr<PortAudioLayer> make_wasapi_capture_layer(PortAudioFunctions functions,
                                                          std::unique_ptr<WasapiExtension> extension);

// PortAudio loaded from a shared library file, kept loaded for the rest of the process; throws
// std::runtime_error when it cannot be loaded or lacks an entry point.
std::shared_ptr<PortAudioLayer> load_portaudio_library_layer(const std::string& file);

}  // namespace tindrel::audio
