#pragma once

// Building the pinned NeMo-Speech.cpp runtime from its sources into a folder: checking out the
// pinned revisions (from a given checkout, or the pinned repository), then the project's own
// build scripts and CMake presets.

#include <filesystem>
#include <optional>

#include "acquisition/download_records.h"
#include "acquisition/parakeet_pins.h"

namespace tindrel::acquisition::internal {

// The programs a source build needs on the search path, in the order they are looked for.
inline constexpr const char* SOURCE_BUILD_PROGRAMS[] = {"git", "cmake", "ninja",  "bash",
                                                        "cc",  "c++",   "install"};

// Builds and installs the runtime into `destination`, working in the destination's parent folder
// (the staging folder), whose work folders are removed afterwards. ParakeetInstallError or
// DownloadCancelled on failure.
void build_source_runtime(const std::filesystem::path& destination,
                          const std::optional<std::filesystem::path>& source_checkout,
                          const CancelEvent& cancel_event, const ParakeetPins& pins);

}  // namespace tindrel::acquisition::internal
