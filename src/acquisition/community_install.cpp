// Installing: under the install lock, a staging folder beside the root receives the model
// snapshot from the hub and an isolated environment with the pinned packages, passes the offline
// pipeline check, gets its manifest, and takes the root's place.
#include "acquisition/community_install.h"

#include <sys/utsname.h>

#include <optional>
#include <system_error>

#include "acquisition/install_lock.h"
#include "acquisition/internal/community_files.h"
#include "acquisition/internal/community_python.h"
#include "acquisition/internal/install_folders.h"
#include "acquisition/internal/parakeet_manifest.h"
#include "core/http/http_client.h"
#include "core/logging.h"

namespace tindrel::acquisition {

namespace fs = std::filesystem;

namespace {

using nlohmann::ordered_json;

constexpr const char* HUB_ADVICE = " Accept the model conditions and run `hf auth login`, then retry. Error type: ";

bool is_ready(const ordered_json& report) { return report.value("ready", false); }

// The name of a failure's kind, never its text (which may carry a URL or the hub's words).
std::string failure_kind(const std::exception& error) {
    if (dynamic_cast<const UnsafeRepoPathError*>(&error)) return "UnsafeRepoPathError";
    if (dynamic_cast<const HubIntegrityError*>(&error)) return "HubIntegrityError";
    if (dynamic_cast<const HubTransferError*>(&error)) return "HubTransferError";
    if (dynamic_cast<const HubWriteError*>(&error)) return "HubWriteError";
    if (const auto* hub = dynamic_cast<const HubError*>(&error)) {
        return hub->http_status() ? "HubError (HTTP " + std::to_string(hub->http_status()) + ")" : "HubError";
    }
    if (dynamic_cast<const fs::filesystem_error*>(&error)) return "filesystem_error";
    if (dynamic_cast<const std::system_error*>(&error)) return "system_error";
    if (dynamic_cast<const core::CancelledError*>(&error)) return "CancelledError";
    return "runtime_error";
}

void step(const CommunityInstallOptions& options, std::string_view moment) {
    if (options.on_step) options.on_step(moment);
}

void check_platform(const CommunityHost& host) {
    if (host.system == "Darwin" && host.machine != "arm64" && host.machine != "aarch64") {
        throw CommunityInstallError(
            "Community-1 requires Apple Silicon on macOS because the pinned PyTorch and TorchCodec versions do not "
            "provide Intel macOS wheels.");
    }
}

InstallLockSubject lock_subject() {
    InstallLockSubject subject;
    subject.job_prefix = "community-install-";
    subject.model_kind = "community";
    subject.waiting_detail = "Another Community-1 installation is already running";
    subject.check_cancelled = internal::check_community_cancelled;
    subject.timed_out = [] { throw CommunityInstallError("Timed out waiting for another Community-1 installation"); };
    return subject;
}

// The whole failure goes to the log (its URLs without query and credentials, the token cut out);
// the report names only its kind, as the hub's own words may be in it.
void log_hub_failure(const std::string& what, const std::exception& error, const HubClient& hub,
                     const CommunityInstallOptions& options) {
    std::string text = core::http::mask_url_credentials(error.what());
    const auto token = options.hub.token ? options.hub.token : stored_hub_token();
    if (token && !token->empty()) {
        for (std::size_t at = text.find(*token); at != std::string::npos; at = text.find(*token, at + 3))
            text.replace(at, token->size(), "***");
    }
    core::log_quietly(spdlog::level::err, what + " (" + failure_kind(error) + ", hub " +
                                              core::http::url_for_message(hub.endpoint()) + "): " + text);
}

// A failure that no login or accepted conditions would mend gets its own words instead of the
// hub-login advice: the network, a hub that fails or rations requests, the local disk.
std::optional<std::string> non_access_failure(const std::exception& error) {
    const std::string kind = " Error type: " + failure_kind(error) + ".";
    if (dynamic_cast<const HubTransferError*>(&error)) {
        return "Could not reach the hub for the Community-1 weights (no connection, a proxy or a time-out); check "
               "the network and retry." + kind;
    }
    if (const auto* hub = dynamic_cast<const HubError*>(&error); hub && (hub->http_status() == 429 || hub->http_status() >= 500)) {
        return "The hub failed to answer for the Community-1 weights; nothing was installed, retry later." + kind;
    }
    if (dynamic_cast<const HubWriteError*>(&error) || dynamic_cast<const fs::filesystem_error*>(&error) ||
        dynamic_cast<const std::system_error*>(&error)) {
        return "Could not write the Community-1 weights to disk; check the free space and the permissions of the "
               "data folder, then retry." + kind;
    }
    return std::nullopt;
}

void fetch_snapshot(const CommunityInstallOptions& options, const fs::path& model_folder) {
    const CommunityPins& pins = options.pins;
    const HubClient hub(options.hub);
    try {
        hub.whoami();
    } catch (const std::exception& error) {
        log_hub_failure("Community-1 account check failed", error, hub, options);
        if (auto text = non_access_failure(error)) throw CommunityInstallError(*text);
        throw CommunityInstallError("Could not access gated Community-1 weights." + std::string(HUB_ADVICE) +
                                    failure_kind(error) + ".");
    }
    internal::check_community_cancelled(options.cancel_event);
    try {
        hub.snapshot_download(pins.repo_id, {}, model_folder, pins.revision);
    } catch (const UnsafeRepoPathError& error) {
        // Not a matter of access: logging in again would change nothing.
        log_hub_failure("Community-1 snapshot refused", error, hub, options);
        throw CommunityInstallError(
            "The hub's listing of the Community-1 weights names a file that may not be written; nothing was "
            "installed. Error type: " + failure_kind(error) + ".");
    } catch (const HubIntegrityError& error) {
        log_hub_failure("Community-1 snapshot refused", error, hub, options);
        throw CommunityInstallError(
            "A Community-1 weights file from the hub did not arrive whole (its size or SHA-256 differs from the "
            "hub's listing); nothing was installed, retry later. Error type: " + failure_kind(error) + ".");
    } catch (const std::exception& error) {
        log_hub_failure("Community-1 snapshot download failed", error, hub, options);
        if (auto text = non_access_failure(error)) throw CommunityInstallError(*text);
        throw CommunityInstallError("Could not download gated Community-1 weights." + std::string(HUB_ADVICE) +
                                    failure_kind(error) + ".");
    }
}

void install_packages(const CommunityInstallOptions& options, const fs::path& python) {
    for (const CommunityPackageStep& package_step : options.pins.package_steps) {
        if (!package_step.lock_file) {
            std::string names;
            for (const std::string& package : package_step.packages) names += (names.empty() ? "" : ", ") + package;
            core::log_quietly(spdlog::level::warn, "Community-1 packages are installed without a digest lock list: " + names);
        }
        internal::run_runtime_command(internal::package_install_command(python, package_step, options.pins.packages),
                                      options.console, options.cancel_event);
    }
}

void build_staged(const CommunityInstallOptions& options, const fs::path& staging) {
    const CancelEvent& cancel = options.cancel_event;
    const fs::path runtime = community_runtime_folder(staging);
    const fs::path model = community_model_folder(staging);

    internal::check_community_cancelled(cancel);
    fetch_snapshot(options, model);
    step(options, COMMUNITY_STEP_DOWNLOADED);
    internal::check_community_cancelled(cancel);
    const fs::path interpreter = internal::installer_python();
    internal::check_community_model_files(model, options.pins);

    internal::check_community_cancelled(cancel);
    internal::run_runtime_command({interpreter.string(), "-m", "venv", runtime.string()}, options.console, cancel);
    step(options, COMMUNITY_STEP_ENVIRONMENT);
    const fs::path python = community_runtime_python(runtime);
    install_packages(options, python);
    step(options, COMMUNITY_STEP_PACKAGES);

    internal::check_community_cancelled(cancel);
    const internal::RuntimeVersions versions = internal::runtime_package_versions(python, options.pins);
    internal::check_offline_pipeline_load(python, options.worker_script.value_or(community_worker_script()), model,
                                          cancel);
    step(options, COMMUNITY_STEP_CHECKED);

    internal::check_community_cancelled(cancel);
    internal::write_install_manifest(
        staging, internal::community_manifest(options.pins, versions.python, versions.packages,
                                              internal::community_model_file_map(model)));
}

}  // namespace

CommunityHost this_community_host() {
    struct utsname names {};
    if (::uname(&names) != 0) return {};
    return {names.sysname, names.machine};
}

ordered_json install_community_runtime(const CommunityInstallOptions& options) {
    check_platform(options.host.value_or(this_community_host()));
    const fs::path root = options.root.value_or(community_install_root());
    const ordered_json current = verify_community_install(root, options.pins);
    if (is_ready(current)) return current;

    fs::create_directories(root.parent_path());
    const HeldInstallLock lock(
        acquire_install_lock(root, options.progress, options.cancel_event, INSTALL_LOCK_WAIT_SECONDS, lock_subject()));
    step(options, COMMUNITY_STEP_LOCKED);
    // Another installer may have finished while this one waited.
    const ordered_json again = verify_community_install(root, options.pins);
    if (is_ready(again)) return again;

    internal::StagingFolder staging(internal::new_staging_folder_name(root));
    build_staged(options, staging.path());
    internal::check_community_cancelled(options.cancel_event);
    step(options, SWAP_STAGED);
    internal::swap_in(staging, root, /*exchange=*/true, options.on_step, "Community-1");
    // A new installation that does not verify stays; its report says why.
    return verify_community_install(root, options.pins);
}

}  // namespace tindrel::acquisition
