#pragma once

// The start-up step of a packaged build, run in every process it starts (the window's and every
// worker's) before anything else: the shipped programs go in front of the search path, on Windows
// the CUDA libraries become findable, TLS clients are pointed at the shipped certificate bundle,
// and the in-process decoder placeholder is installed. A run from a source tree skips it.

#include <filesystem>
#include <functional>

#include "core/environment.h"
#include "core/paths.h"
#include "core/resources.h"

namespace tindrel::app {

// Adds a folder to the process's DLL search folders for the rest of its life (Windows).
using DllDirectoryAdder = std::function<void(const std::filesystem::path& folder)>;

struct PackagedStartupTarget {
    core::Platform platform = core::Platform::linux_like;
    std::filesystem::path resource_root{};
    DllDirectoryAdder add_dll_directory{};
};

// The environment part of the step: the resource root's "bin" in front of PATH; on Windows the
// first usable CUDA_PATH or CUDA_HOME becomes CUDA_PATH, its "bin" goes in front of PATH (unless
// PATH holds exactly that entry) and is handed to add_dll_directory; SSL_CERT_FILE and
// REQUESTS_CA_BUNDLE name the shipped CA bundle unless they are set.
void prepare_packaged_environment(core::Environment& environment, const PackagedStartupTarget& target);

// The whole step for this process when it runs packaged (nothing otherwise): the environment
// part over the process environment and bundle_root(), then the decoder placeholder, whose error
// (a real decoder already loaded) passes on: such a process must not start.
void run_packaged_startup();

}  // namespace tindrel::app
