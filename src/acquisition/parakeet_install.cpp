// Installing: under the install lock, a staging folder beside the root receives the runtime, the
// model and the manifest, passes verification, and takes the root's place in one exchange.
#include "acquisition/parakeet_install.h"

#include <system_error>

#include "acquisition/download_engine.h"
#include "acquisition/install_lock.h"
#include "acquisition/internal/parakeet_integrity.h"
#include "acquisition/internal/install_folders.h"
#include "acquisition/internal/parakeet_manifest.h"
#include "acquisition/internal/parakeet_staging.h"
#include "acquisition/internal/parakeet_version.h"
#include "acquisition/process_control.h"
#include "acquisition/ranged_download.h"
#include "core/logging.h"

namespace tindrel::acquisition {

namespace fs = std::filesystem;

namespace {

using nlohmann::ordered_json;

bool is_ready(const ordered_json& report) {
    return report.value("ready", false);
}

bool path_exists(const fs::path& path) {
    std::error_code ignored;
    return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

std::string joined_reasons(const ordered_json& report) {
    std::string text;
    for (const auto& reason : report.value("reasons", ordered_json::array())) {
        if (!text.empty()) text += "; ";
        text += reason.get<std::string>();
    }
    return text;
}

void step(const ParakeetInstallOptions& options, std::string_view moment) {
    if (options.on_step) options.on_step(moment);
}

bool holds_partial_model(const fs::path& folder, const ParakeetPins& pins) {
    std::error_code error;
    return fs::is_regular_file(partial_file_path(folder / pins.model_filename), error) &&
           fs::is_regular_file(partial_state_path(folder / pins.model_filename), error);
}

// What an interrupted installer left beside the root: a staged installation whose swap did not
// finish becomes the root when there is none; a complete installation (the previous one after an
// exchange, or a staged one) is kept aside as a backup; anything incomplete goes, except one that
// holds a model download cut off mid-way (a process killed while it downloaded): that one is
// answered, and goes once its partial model has moved into the new staging folder.
std::optional<fs::path> finish_interrupted_installs(const fs::path& root, const ParakeetInstallOptions& options) {
    std::optional<fs::path> partial_download;
    for (const fs::path& leftover : internal::staging_folders(root)) {
        if (!path_exists(root) && is_ready(verify_parakeet_install(leftover, options.pins, options.host))) {
            fs::rename(leftover, root);
            core::log_quietly(spdlog::level::warn,
                              "Finished an interrupted Parakeet installation: " + root.string());
        } else if (internal::read_install_manifest(leftover)) {
            fs::rename(leftover, internal::backup_name(root));
        } else if (!partial_download && holds_partial_model(leftover, options.pins)) {
            partial_download = leftover;
        } else {
            internal::remove_quietly(leftover);
        }
    }
    return partial_download;
}

// The model download an interrupted installer left goes on in the new staging folder.
void adopt_partial_model(const fs::path& leftover, const fs::path& staging, const ParakeetPins& pins) {
    const fs::path from = leftover / pins.model_filename;
    const fs::path to = staging / pins.model_filename;
    std::error_code error;
    fs::rename(partial_file_path(from), partial_file_path(to), error);
    if (!error) fs::rename(partial_state_path(from), partial_state_path(to), error);
    if (error) {
        core::log_quietly(spdlog::level::warn, "could not take over the interrupted Parakeet model download: " +
                                                   error.message());
    } else {
        core::log_quietly(spdlog::level::info, "Parakeet model download continues from " + leftover.string());
    }
    internal::remove_quietly(leftover);
}

// The model into the staging folder: a hard link to (or a copy of) the root's valid model file,
// else a download.
void place_model(const fs::path& root, const fs::path& staging, const ProgressCallback& progress,
                 const CancelEvent& cancel_event, const ParakeetPins& pins) {
    const fs::path existing = root / pins.model_filename;
    const fs::path staged = staging / pins.model_filename;
    const internal::ModelExpectation expected =
        internal::expected_model(pins, internal::read_install_manifest(root));
    bool reusable = expected.size && expected.sha256;
    if (reusable) {
        try {
            internal::verify_model_file(existing, expected);
        } catch (const ParakeetInstallError&) {
            reusable = false;
        }
    }
    if (reusable) {
        // A download taken over from an interrupted installer is of no use next to a valid model.
        std::error_code ignored;
        fs::remove(partial_file_path(staged), ignored);
        fs::remove(partial_state_path(staged), ignored);
        std::error_code link_failed;
        fs::create_hard_link(existing, staged, link_failed);
        if (link_failed) internal::copy_file_with_times(existing, staged);
        return;
    }
    download_model_request(parakeet_model_download_request(staging, std::nullopt, pins), progress,
                           cancel_event,
                           /*force_http=*/true);
}

ParakeetRuntime install_locked(const fs::path& root, const ProgressCallback& progress,
                               const CancelEvent& cancel_event, const ParakeetInstallOptions& options,
                               const std::optional<fs::path>& partial_download) {
    const ParakeetPins& pins = options.pins;
    internal::StagingFolder staging(internal::new_staging_folder_name(root));
    if (partial_download) adopt_partial_model(*partial_download, staging.path(), pins);
    const internal::StagedRuntime runtime = internal::stage_runtime(staging.path(), options, cancel_event);

    check_install_cancelled(cancel_event);
    place_model(root, staging.path(), progress, cancel_event, pins);
    const fs::path model = staging.path() / pins.model_filename;
    internal::verify_model_file(model, {pins.model_size, pins.model_sha256});

    check_install_cancelled(cancel_event);
    internal::verify_runtime_version(internal::runtime_executable(runtime.folder), pins.runtime_version);

    check_install_cancelled(cancel_event);
    internal::write_install_manifest(
        staging.path(),
        internal::install_manifest(pins, options.host.target, runtime, internal::measure_model_file(model)));
    const ordered_json staged = verify_parakeet_install(staging.path(), pins, options.host);
    if (!is_ready(staged)) {
        throw ParakeetInstallError("Parakeet staging installation did not pass verification: " +
                                   joined_reasons(staged));
    }

    check_install_cancelled(cancel_event);
    step(options, SWAP_STAGED);
    const std::optional<fs::path> previous =
        internal::swap_in(staging, root, options.exchange_folders, options.on_step, "Parakeet");

    internal::clear_integrity_cache();
    const ordered_json installed = verify_parakeet_install(root, pins, options.host);
    if (!is_ready(installed)) {
        fs::rename(root, internal::rejected_name(root));
        if (previous) fs::rename(*previous, root);
        throw ParakeetInstallError("Parakeet installation did not pass final verification: " +
                                   joined_reasons(installed));
    }
    return runtime_from_report(installed);
}

}  // namespace

ParakeetRuntime install_parakeet_runtime(const ProgressCallback& progress, const CancelEvent& cancel_event,
                                         const ParakeetInstallOptions& options) {
    if (options.runtime_prefix && options.source_checkout) {
        throw ParakeetInstallError("runtime_prefix and source_checkout are mutually exclusive");
    }
    const fs::path root = parakeet_install_root(options.pins);
    const ordered_json current = verify_parakeet_install(root, options.pins, options.host);
    if (is_ready(current) && internal::staging_folders(root).empty()) return runtime_from_report(current);

    fs::create_directories(root.parent_path());
    const HeldInstallLock lock(acquire_install_lock(root, progress, cancel_event));
    step(options, "locked");
    const std::optional<fs::path> partial_download = finish_interrupted_installs(root, options);
    const ordered_json again = verify_parakeet_install(root, options.pins, options.host);
    if (is_ready(again)) {
        if (partial_download) internal::remove_quietly(*partial_download);
        return runtime_from_report(again);
    }
    return install_locked(root, progress, cancel_event, options, partial_download);
}

}  // namespace tindrel::acquisition
