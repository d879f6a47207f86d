#pragma once

// CUDA numbers devices its own way (after CUDA_VISIBLE_DEVICES), which need not follow
// nvidia-smi's numbering. This maps CUDA's logical ordinals onto the physical records nvidia-smi
// gave, by the driver's stable UUIDs where it can be read and by the mask's UUID tokens
// otherwise; an ordinal that cannot be placed with certainty stays unmapped.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/environment.h"
#include "recognition/runtime.h"

namespace tindrel::recognition::internal {

// The tokens of CUDA_VISIBLE_DEVICES (split at commas, each trimmed); absent when it is not set.
std::optional<std::vector<std::string>> visible_device_mask(const core::Environment& environment);

// How many devices the mask lets through when the driver cannot say: its leading tokens that
// are whole numbers or start with "GPU-" or "MIG-", up to the first empty token, "-1" or any
// other token.
int masked_device_count(const std::vector<std::string>& mask);

// One record per logical ordinal 0..count-1: the physical record's figures under the logical
// ordinal, or only the ordinal and the name "CUDA GPU <ordinal>" when it cannot be mapped.
// `inventory` is asked for the driver's UUIDs only when the mapping needs them (a mask is set or
// there are several physical records).
std::vector<CudaDeviceInfo> logical_cuda_devices(int count, const std::vector<CudaDeviceInfo>& physical,
                                                 const core::Environment& environment,
                                                 const std::function<std::vector<std::string>()>& inventory);

}  // namespace tindrel::recognition::internal
