#pragma once

// The Python side of a diarization installation: the interpreter that creates the isolated
// environment, the environment and package commands, the version probe and the offline check.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "acquisition/community_install.h"
#include "core/environment.h"

namespace tindrel::acquisition::internal {

// Raises DownloadCancelled "Community-1 installation was cancelled" when the event is set.
void check_community_cancelled(const CancelEvent& cancel_event);

// The first interpreter of 3.10 or later: TINDREL_COMMUNITY_INSTALL_PYTHON, then python3.11,
// python3.10, python3 and python on the search path, each resolved without links. Raises
// CommunityInstallError "Python 3.10+ with the venv module is required ..." when none is.
std::filesystem::path installer_python(const core::Environment& environment = core::process_environment());

// The variables a child of the installation must not inherit: the hub's credentials.
std::vector<std::string> hub_credential_variables();

// Runs an environment or package command to its end, its output (standard error merged) handed
// to `console` line by line, masked. Raises CommunityInstallError "Community-1 runtime command
// failed with exit code {code}." and DownloadCancelled (the command stopped first).
void run_runtime_command(const std::vector<std::string>& command,
                         const std::function<void(std::string_view line)>& console,
                         const CancelEvent& cancel_event);

// The package installer's command line of one step.
std::vector<std::string> package_install_command(const std::filesystem::path& python,
                                                 const CommunityPackageStep& step,
                                                 const std::map<std::string, std::string>& versions);

struct RuntimeVersions {
    std::string python;
    nlohmann::json packages;  // distribution name → installed version text
};

// The isolated interpreter's version and the installed versions of the pinned distributions.
// Raises CommunityInstallError "Could not verify installed Community-1 package versions." for a
// probe that fails, and a parse failure for one that prints no JSON object.
RuntimeVersions runtime_package_versions(const std::filesystem::path& python, const CommunityPins& pins);

// Loads the pipeline offline with the worker script's check mode (300 s at most). Raises
// CommunityInstallError with the check's error output when it fails.
void check_offline_pipeline_load(const std::filesystem::path& python, const std::filesystem::path& worker_script,
                                 const std::filesystem::path& model_folder, const CancelEvent& cancel_event);

}  // namespace tindrel::acquisition::internal
