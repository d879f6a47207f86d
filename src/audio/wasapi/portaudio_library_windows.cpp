// PortAudio on Windows: the library is loaded at run time from beside the program (or the search
// path), and the WASAPI host API's own additions to PortAudio are reached here: which devices are
// loopback devices, and the refresh of the device list while streams are open. Their prototypes
// are declared by the program from what it needs of them.

#include <windows.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "audio/wasapi/portaudio_library_layer.h"
#include "core/logging.h"

namespace tindrel::audio {

namespace {

// PaWasapi_IsLoopback: 1 for a loopback device, 0 for another, a negative error otherwise.
using IsLoopback = int (*)(PaDeviceIndex device);
// PaWasapi_UpdateDeviceList: present only in builds that keep a constant device count.
using UpdateDeviceList = PaError (*)();

class WindowsWasapiExtension final : public WasapiExtension {
public:
    WindowsWasapiExtension(IsLoopback is_loopback, UpdateDeviceList update)
        : is_loopback_(is_loopback), update_(update) {}

    bool offers_loopback() const override { return is_loopback_ != nullptr; }
    bool is_loopback(PaDeviceIndex device) override { return is_loopback_ && is_loopback_(device) == 1; }

    bool update_device_list() override {
        if (!update_) return false;
        return update_() == paNoError;
    }

private:
    IsLoopback is_loopback_;
    UpdateDeviceList update_;
};

void* symbol_of(HMODULE module, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(module, name));
}

HMODULE load_module(const std::wstring& file) {
    // Only the program's own folder and the system folders: never the current directory.
    return ::LoadLibraryExW(file.c_str(), nullptr,
                            LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

std::shared_ptr<PortAudioLayer> layer_over(HMODULE module) {
    PortAudioFunctions functions =
        resolve_portaudio_functions([module](const char* name) { return symbol_of(module, name); });
    // Without it the layer reports the capture package as not installed (make_wasapi_capture_layer).
    auto is_loopback = reinterpret_cast<IsLoopback>(symbol_of(module, "PaWasapi_IsLoopback"));
    auto update = reinterpret_cast<UpdateDeviceList>(symbol_of(module, "PaWasapi_UpdateDeviceList"));
    if (is_loopback && !update) {
        core::get_logger()->warn(
            "PortAudio offers no device-list refresh: devices plugged in while capture runs are found "
            "once every capture stream has closed");
    }
    return make_wasapi_capture_layer(functions, std::make_unique<WindowsWasapiExtension>(is_loopback, update));
}

}  // namespace

std::shared_ptr<PortAudioLayer> load_portaudio_library_layer(const std::string& file) {
    // Kept loaded for the rest of the process: streams and instances may outlive every layer.
    HMODULE module = load_module(wide(file));
    if (!module) {
        throw std::runtime_error("PortAudio could not be loaded from " + file + " (error " +
                                 std::to_string(::GetLastError()) + ")");
    }
    return layer_over(module);
}

std::shared_ptr<PortAudioLayer> load_portaudio_layer() {
    static std::once_flag once;
    static std::shared_ptr<PortAudioLayer> layer;
    std::call_once(once, [] {
        for (const char* name : {"portaudio.dll", "libportaudio-2.dll", "portaudio_x64.dll"}) {
            try {
                layer = load_portaudio_library_layer(name);
                return;
            } catch (const std::exception& error) {
                core::get_logger()->info("{}", error.what());
            }
        }
    });
    return layer;
}

}  // namespace tindrel::audio
