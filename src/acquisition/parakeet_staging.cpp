// The runtime folders an installation can use: a prebuilt runtime that is adopted by copying, the
// runtime shipped with a packaged build, and the one built from the pinned sources.
#include <fstream>
#include <system_error>

#include "acquisition/internal/parakeet_integrity.h"
#include "acquisition/internal/install_folders.h"
#include "acquisition/internal/parakeet_source_build.h"
#include "acquisition/internal/parakeet_staging.h"
#include "acquisition/internal/parakeet_version.h"
#include "acquisition/process_control.h"
#include "core/logging.h"
#include "core/paths.h"

namespace tindrel::acquisition {

namespace fs = std::filesystem;

namespace {

// The libraries' short names a prebuilt runtime for linux-x64-cpu is loaded by.
constexpr std::pair<const char*, const char*> LINUX_LIBRARY_LINKS[] = {
    {"libggml-base.so.0", "libggml-base.so.0.12.0"},
    {"libggml-cpu.so.0", "libggml-cpu.so.0.12.0"},
    {"libggml.so.0", "libggml.so.0.12.0"},
};

// The returned reference points into the caller's pins, which must outlive its use. A target
// without an entry throws: the default pins list linux-x64-cpu alone, so "macos-arm64-cpu" ends
// here.
const std::vector<PinnedFile>& pinned_files_of(const ParakeetPins& pins, const ParakeetHost& host) {
    const auto found = pins.adoptable_runtime_files.find(host.target);
    if (found == pins.adoptable_runtime_files.end()) {
        throw ParakeetInstallError("No pinned prebuilt NeMo-Speech.cpp runtime is registered for " +
                                   host.target + "; build it from the pinned source revision instead");
    }
    return found->second;
}

// Checks the given folder where it lies, copies it into staging, then checks the copy. The given
// folder is read and not changed.
internal::StagedRuntime adopt_prefix(const fs::path& staging, const fs::path& given, const ParakeetPins& pins,
                                     const ParakeetHost& host) {
    const fs::path prefix = core::expand_user_absolute(given.string());
    verify_adoptable_runtime(prefix, pins, host);
    const fs::path runtime = staging / "runtime";
    // Copying goes by the pinned list, so extra files in the given folder stay behind, and so do
    // its short-name links, which are made anew below.
    for (const PinnedFile& file : pinned_files_of(pins, host))
        internal::copy_file_with_times(prefix / file.path, runtime / file.path);
    if (host.target == LINUX_X64_CPU_TARGET) {
        // Each link holds a bare file name, so it resolves inside lib and stays valid when the
        // staged folder is moved to its final place. An absolute target would still point into
        // staging.
        for (const auto& [name, target] : LINUX_LIBRARY_LINKS)
            fs::create_symlink(target, runtime / "lib" / name);
    }
    // The version was already checked in the given folder; asking again covers the copied files
    // and new links. The hashes are taken last, from the finished copy, so they describe what will
    // be installed.
    internal::verify_runtime_version(internal::runtime_executable(runtime), pins.runtime_version);
    return {internal::MODE_MANAGED, runtime, internal::hash_tree(runtime)};
}

internal::StagedRuntime build_from_source(const fs::path& staging, const ParakeetInstallOptions& options,
                                          const CancelEvent& cancel_event) {
    // Other targets are refused before anything is built or written to staging.
    if (options.host.target != LINUX_X64_CPU_TARGET) {
        throw ParakeetInstallError(
            "Automatic pinned NeMo-Speech.cpp source builds are currently validated only for Linux x86_64 "
            "CPU. "
            "This platform requires a release-time verified runtime bundle; detected " +
            options.host.target + ".");
    }
    // The same subfolder name as in adopt_prefix, so both managed routes leave their result at the
    // same place in staging.
    const fs::path runtime = staging / "runtime";
    internal::build_source_runtime(runtime, options.source_checkout, cancel_event, options.pins);
    internal::verify_runtime_version(internal::runtime_executable(runtime), options.pins.runtime_version);
    return {internal::MODE_MANAGED, runtime, internal::hash_tree(runtime)};
}

}  // namespace

// Stops at the first listed file that fails and names it; files outside the list go unnoticed. The
// version check comes last, after the listed files have passed.
void verify_adoptable_runtime(const fs::path& prefix, const ParakeetPins& pins, const ParakeetHost& host) {
    for (const PinnedFile& file : pinned_files_of(pins, host)) {
        const fs::path path = prefix / file.path;
        std::error_code error;
        // The error-code form makes a missing or unreadable path count as not pinned instead of
        // throwing. Links are followed, so a link to a regular file passes.
        bool pinned = fs::is_regular_file(path, error);
        // A failed file_size returns the largest unsigned value, which becomes -1 after the cast,
        // so the error code is tested as well as the number.
        if (pinned && file.size)
            pinned = static_cast<std::int64_t>(fs::file_size(path, error)) == *file.size && !error;
        if (pinned && file.sha256) {
            // A digest that cannot be computed counts as a mismatch, so the caller gets the same
            // error with the file's name.
            try {
                pinned = internal::verified_sha256(path, *file.sha256) == *file.sha256;
            } catch (const std::exception&) {
                pinned = false;
            }
        }
        if (!pinned)
            throw ParakeetInstallError("Supplied NeMo-Speech.cpp runtime file is not pinned: " + file.path);
        // A missing pin is a warning, not a failure. The default pins give neither size nor digest
        // for their eight files, so a complete folder passes with eight warnings.
        if (!file.size || !file.sha256) {
            core::log_quietly(
                spdlog::level::warn,
                "Supplied NeMo-Speech.cpp runtime file has no pinned size or digest: " + file.path);
        }
    }
    internal::verify_runtime_version(internal::runtime_executable(prefix), pins.runtime_version);
}

nlohmann::json verify_bundled_runtime(const fs::path& root, const ParakeetPins& pins,
                                      const ParakeetHost& host) {
    std::ifstream in(root / "bundle-manifest.json", std::ios::binary);
    // Parsing runs with exceptions turned off, so a missing manifest and malformed JSON both end
    // as a discarded value and share one error.
    const nlohmann::json manifest =
        in ? nlohmann::json::parse(in, nullptr, false) : nlohmann::json(nlohmann::json::value_t::discarded);
    if (manifest.is_discarded()) {
        throw ParakeetInstallError("This packaged application has no verified Parakeet runtime for " +
                                   host.target + ". Install a release built for this OS/architecture.");
    }
    const nlohmann::json expected = {{"schema_version", 1},
                                     {"target", host.target},
                                     {"runtime_version", pins.runtime_version},
                                     {"runtime_source_revision", pins.source_revision},
                                     {"runtime_backend", pins.backend},
                                     {"runtime_device", pins.device}};
    if (!manifest.is_object()) throw ParakeetInstallError("Bundled Parakeet runtime manifest does not match");
    // Values must match in kind as well as content: a schema_version of "1" as text does not equal
    // the number 1. Keys beyond the expected ones are ignored here.
    for (const auto& [key, value] : expected.items()) {
        const auto found = manifest.find(key);
        if (found == manifest.end() || *found != value) {
            throw ParakeetInstallError("Bundled Parakeet runtime manifest does not match");
        }
    }
    const auto files = manifest.find("files");
    // An empty file map is refused too, since checking against it would pass without looking at a
    // single file.
    if (files == manifest.end() || !files->is_object() || files->empty()) {
        throw ParakeetInstallError("Bundled Parakeet runtime file hashes are missing");
    }
    // The listed files are checked before the program is asked for its version. The map is then
    // returned, and stage_runtime records it where the managed routes record the result of
    // hash_tree.
    internal::verify_file_manifest(root, *files);
    internal::verify_runtime_version(internal::runtime_executable(root), pins.runtime_version);
    return *files;
}

namespace internal {

// Picks one of three sources in a fixed order. A given prefix wins even in a packaged build, and a
// packaged build uses its shipped runtime even when a source checkout is set. Cancellation is
// asked once here; of the three routes, the source build alone receives the event to ask again
// while it works.
StagedRuntime stage_runtime(const fs::path& staging, const ParakeetInstallOptions& options,
                            const CancelEvent& cancel_event) {
    check_install_cancelled(cancel_event);
    if (options.runtime_prefix)
        return adopt_prefix(staging, *options.runtime_prefix, options.pins, options.host);
    if (options.host.packaged) {
        // Used in place: nothing is copied, and no program of the search path runs.
        return {MODE_BUNDLED, options.host.bundled_runtime_root,
                verify_bundled_runtime(options.host.bundled_runtime_root, options.pins, options.host)};
    }
    return build_from_source(staging, options, cancel_event);
}

}  // namespace internal

}  // namespace tindrel::acquisition
