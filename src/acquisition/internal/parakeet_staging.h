#pragma once

// The runtime half of a staged installation: a prebuilt runtime copied in, the shipped runtime
// used in place, or the runtime built from its sources.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "acquisition/download_records.h"
#include "acquisition/parakeet_install.h"

namespace tindrel::acquisition::internal {

inline constexpr const char* MODE_MANAGED = "managed";
inline constexpr const char* MODE_BUNDLED = "bundled";

struct StagedRuntime {
    std::string mode;  // MODE_MANAGED: the staging folder's "runtime"; MODE_BUNDLED: the shipped one
    std::filesystem::path folder;
    nlohmann::json files;  // the runtime's file map
};

// Stages the runtime the options call for into `staging`; its version is checked.
StagedRuntime stage_runtime(const std::filesystem::path& staging, const ParakeetInstallOptions& options,
                            const CancelEvent& cancel_event);

}  // namespace tindrel::acquisition::internal
