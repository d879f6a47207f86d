#pragma once

// The process-wide set-up of whisper.cpp and ggml, done once before the first model or device
// query: the decoder guard, the library logs routed into the program log, and ggml's backends
// (Debian's ggml loads even its CPU backend as a plugin). The libraries' log lines go to the
// program log at debug level, never to the standard error.

#include <cstddef>
#include <string>
#include <vector>

namespace tindrel::recognition::internal {

// Idempotent and thread-safe (std::call_once).
void ensure_whisper_backends();
// The library lines of this thread that said an allocation failed, since the thread started.
int library_allocation_failures();

// One device of the ggml backend registry.
struct GgmlDevice {
    std::string backend;  // the registry's name: "CPU", "CUDA", "Vulkan", ...
    std::string name;
    std::string description;
    bool gpu = false;
};

std::vector<GgmlDevice> ggml_devices();

// The GPU devices whose backend is CUDA, in registry order.
std::vector<GgmlDevice> cuda_devices();

}  // namespace tindrel::recognition::internal
