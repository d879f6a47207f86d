#pragma once

// The CUDA driver's own list of visible devices, read from the driver library, as stable UUIDs
// in CUDA's ordinal order: the only reliable link between CUDA's logical ordinals and the
// physical adapters nvidia-smi numbers.

#include <array>
#include <string>
#include <vector>

namespace tindrel::recognition::internal {

// "GPU-" and the 16 bytes in lower-case hexadecimal grouped 8-4-4-4-12, as nvidia-smi prints
// UUIDs.
std::string format_cuda_uuid(const std::array<unsigned char, 16>& bytes);

// The UUIDs from the CUDA driver library ("libcuda.so.1"; "nvcuda.dll" on Windows), whole or
// nothing: a missing library or entry point, a failing call or no device gives an empty list.
// Other systems have no such driver and get an empty list.
std::vector<std::string> query_cuda_driver_inventory();

}  // namespace tindrel::recognition::internal
