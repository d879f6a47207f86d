#pragma once

// The probe of the engine's CUDA support for one logical device: how many devices it sees and
// which compute type it would use on the device. Failures become the probe's error text.

#include <array>
#include <string_view>

#include "recognition/runtime.h"

namespace tindrel::recognition::internal {

// The compute types a device may run, most preferred first.
inline constexpr std::array<std::string_view, 5> PREFERRED_COMPUTE_TYPES{"float16", "int8_float16", "int8",
                                                                         "int8_float32", "float32"};

CudaRuntimeProbe probe_cuda_runtime(int device_index, const CudaProbeSeams& seams);

}  // namespace tindrel::recognition::internal
