#pragma once

// Whether the capture layers of Windows and macOS can be used in this process, for the self-test
// of an installation. Each throws std::runtime_error with the text a capture start would give
// (the layer is not installed, or the platform does not offer what capture needs) and returns a
// short description of what it found otherwise. On any other system both report the layer as not
// installed.

#include <string>

namespace tindrel::audio {

// PortAudio loads and offers its WASAPI host API.
std::string check_wasapi_available();

// The ScreenCaptureKit bindings (with CoreMedia and CoreAudio) and the CoreAudio recorder library
// load, on a macOS new enough for system audio.
std::string check_macos_capture_available();

}  // namespace tindrel::audio
