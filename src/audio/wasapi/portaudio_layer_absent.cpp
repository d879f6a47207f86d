// Builds for systems other than Windows have no WASAPI: the layer is not installed there.

#include "audio/wasapi/portaudio_layer.h"

namespace tindrel::audio {

std::shared_ptr<PortAudioLayer> load_portaudio_layer() { return nullptr; }

}  // namespace tindrel::audio
