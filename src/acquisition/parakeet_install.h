#pragma once

// Installing the Parakeet runtime and its model as one verified unit in the data directory, and
// verifying an installation without changing it. An installation is built in a staging folder
// beside its final place, checked, and exchanged with the old one in one step, so a reader always
// finds a complete installation: the old one or the new one.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acquisition/download_records.h"
#include "acquisition/install_swap.h"
#include "acquisition/parakeet_pins.h"
#include "acquisition/parakeet_runtime.h"

namespace tindrel::acquisition {

struct ParakeetInstallOptions {
    // A prebuilt runtime to adopt, or a source checkout to build from (at most one of them).
    std::optional<std::filesystem::path> runtime_prefix{};
    std::optional<std::filesystem::path> source_checkout{};
    ParakeetPins pins{};
    ParakeetHost host{};
    // Exchange the folders with one rename where the file system can; false takes the two-rename
    // sequence that file systems without an exchange need.
    bool exchange_folders = true;
    // Called at each of the moments above (and "locked" once the lock is held): a seam for
    // proving that an interruption there leaves a working installation.
    std::function<void(std::string_view moment)> on_step{};
};

// Installs the pinned runtime and model, or answers the existing installation when it verifies.
// Progress records come from the model download and the install lock ("waiting"); the cancel
// event is asked between steps and inside them. Raises ParakeetInstallError, DownloadCancelled,
// the download's own errors and file-system errors.
ParakeetRuntime install_parakeet_runtime(const ProgressCallback& progress = {},
                                         const CancelEvent& cancel_event = {},
                                         const ParakeetInstallOptions& options = {});

// The report on an installation ("ready", "root", ..., "reasons", "unverified", "manifest");
// never raises for a bad installation. `root` defaults to the install root.
nlohmann::ordered_json verify_parakeet_install(
    const std::optional<std::filesystem::path>& root = std::nullopt, const ParakeetPins& pins = {},
    const ParakeetHost& host = {});

// The data directory's models/asr/parakeet-tdt-0.6b-v3-q8-{first 8 characters of the revision};
// not created here.
std::filesystem::path parakeet_install_root(const ParakeetPins& pins = {});

// The request that fetches the pinned model file into `destination`.
ModelDownloadRequest parakeet_model_download_request(const std::filesystem::path& destination,
                                                     const std::optional<std::string>& job_id = std::nullopt,
                                                     const ParakeetPins& pins = {});

// Checks a shipped runtime folder (its "bundle-manifest.json", every file it lists, the
// program's version) and answers its file map; ParakeetInstallError says what is wrong.
nlohmann::json verify_bundled_runtime(const std::filesystem::path& root, const ParakeetPins& pins = {},
                                      const ParakeetHost& host = {});

// Checks a prebuilt runtime folder against the pinned files of the host's target and the
// program's version; ParakeetInstallError says what is wrong.
void verify_adoptable_runtime(const std::filesystem::path& prefix, const ParakeetPins& pins = {},
                              const ParakeetHost& host = {});

}  // namespace tindrel::acquisition
