#pragma once

// The parts behind CudaProbeSeams, with the real ones in place of empty members.

#include <optional>
#include <string>
#include <vector>

#include "core/environment.h"
#include "recognition/runtime.h"

namespace tindrel::recognition::internal {

inline core::Environment& probe_environment(const CudaProbeSeams& seams) {
    return seams.environment != nullptr ? *seams.environment : core::process_environment();
}

// The driver inventory of the seams; a failing inventory counts as an empty one.
std::vector<std::string> read_driver_inventory(const CudaProbeSeams& seams);

// Runs a listing program through the seams; absent on every failure.
std::optional<std::string> run_listing_tool(const CudaProbeSeams& seams,
                                            const std::vector<std::string>& argv);

}  // namespace tindrel::recognition::internal
