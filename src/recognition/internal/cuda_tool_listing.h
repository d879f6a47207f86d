#pragma once

// What the outside listing programs say about the machine's display adapters: nvidia-smi's
// physical NVIDIA devices, and the other adapters lspci lists, which recognition cannot use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recognition/runtime.h"

namespace tindrel::recognition::internal {

// The records of nvidia-smi's CSV lines (index, uuid, name, memory.total, memory.free); lines
// that are not such records are skipped.
std::vector<CudaDeviceInfo> parse_nvidia_smi_devices(std::string_view output);

// The physical NVIDIA devices in nvidia-smi's order; empty when nvidia-smi is missing, hangs or
// fails.
std::vector<CudaDeviceInfo> query_cuda_devices(const CudaProbeSeams& seams);

// The lines of lspci's output that name an AMD, Radeon or Intel display adapter, trimmed.
std::vector<std::string> parse_unsupported_gpu_lines(std::string_view output);

// Those lines from a run of lspci; empty when lspci is missing, hangs or fails.
std::vector<std::string> unsupported_gpu_lines(const CudaProbeSeams& seams);

// The first three such lines joined by "; ", absent when there are none.
std::optional<std::string> unsupported_gpu_summary(const std::vector<std::string>& lines);

}  // namespace tindrel::recognition::internal
