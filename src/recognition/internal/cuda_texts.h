#pragma once

// The texts the CUDA probes and the device choice share.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "recognition/runtime.h"

namespace tindrel::recognition::internal {

// A failure in one line: its message with white space collapsed, as "<kind>: <message>", or the
// kind alone when the message is empty. The kind is the exception's class name without its
// namespaces ("runtime_error", "WhisperArgumentError"); anything thrown that is not a
// std::exception is "unknown error".
std::string exception_summary(const std::exception_ptr& error);

// What the user can check when the engine's CUDA support is unusable.
std::string cuda_runtime_action();

// Why a probe leaves the device unusable, ending with the action text.
std::string cuda_unavailable_reason(const CudaRuntimeProbe& probe, bool nvidia_detected);

// " · <n> GB VRAM" (whole gigabytes, rounded down) when the total is known, else empty.
std::string memory_text(const std::optional<std::int64_t>& memory_total_mb);

// "logical device <i> maps to physical NVIDIA GPU <p> by stable CUDA UUID", absent when the
// physical index is unknown or the same as the logical one.
std::optional<std::string> cuda_device_mapping_reason(const CudaDeviceInfo& device);

}  // namespace tindrel::recognition::internal
