// PortAudio loaded through the dynamic loader of POSIX systems. Nothing here is WASAPI: a library
// loaded this way has no WASAPI host API, which its own error says.

#include <dlfcn.h>

#include <stdexcept>

#include "audio/wasapi/portaudio_library_layer.h"

namespace tindrel::audio {

std::shared_ptr<PortAudioLayer> load_portaudio_library_layer(const std::string& file) {
    // Kept loaded for the rest of the process: streams and instances may outlive every layer.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        throw std::runtime_error("PortAudio could not be loaded from " + file + ": " +
                                 (reason ? reason : "unknown error"));
    }
    PortAudioFunctions functions =
        resolve_portaudio_functions([handle](const char* name) { return ::dlsym(handle, name); });
    return make_portaudio_library_layer(functions, nullptr);
}

}  // namespace tindrel::audio
