#pragma once

// Installing the diarization runtime — an isolated Python environment with the pinned packages
// and the gated model snapshot — as one verified unit, and verifying an installation without
// changing it. A new installation is built in a staging folder beside the root, checked by
// loading the pipeline offline, and swapped in; the previous one stays aside as a backup.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "acquisition/community_layout.h"
#include "acquisition/download_records.h"
#include "acquisition/hub_client.h"
#include "acquisition/install_swap.h"

namespace tindrel::acquisition {

inline constexpr const char* PYANNOTE_AUDIO_VERSION = "4.0.7";
#if defined(__APPLE__)
inline constexpr const char* TORCH_VERSION = "2.8.0";
inline constexpr const char* TORCHAUDIO_VERSION = "2.8.0";
#else
inline constexpr const char* TORCH_VERSION = "2.8.0+cpu";
inline constexpr const char* TORCHAUDIO_VERSION = "2.8.0+cpu";
#endif
inline constexpr const char* TORCHCODEC_VERSION = "0.7.0";
// PyTorch's CPU-only package index, for "torch" and "torchaudio" everywhere but macOS.
inline constexpr const char* TORCH_CPU_INDEX = "https://download.pytorch.org/whl/cpu";
inline constexpr const char* COMMUNITY_MODEL_LICENSE = "CC-BY-4.0";
inline constexpr int COMMUNITY_MANIFEST_SCHEMA = 1;
inline constexpr double COMMUNITY_CHECK_TIMEOUT_SECONDS = 300;
inline constexpr std::size_t COMMUNITY_CHECK_OUTPUT_CHARACTERS = 1000;
inline constexpr const char* COMMUNITY_INSTALL_PYTHON_ENV = "TINDREL_COMMUNITY_INSTALL_PYTHON";
inline constexpr const char* COMMUNITY_INSTALL_CANCELLED_TEXT = "Community-1 installation was cancelled";

// Every installation failure, in English.
class CommunityInstallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file of the model snapshot, by its path below the model folder ("/" separators). An absent
// size or digest is not compared (and is reported as unverified).
struct CommunityModelFile {
    std::string path;
    std::optional<std::int64_t> size{};
    std::optional<std::string> sha256{};
};

// One package-installer call: the packages it installs at their pinned versions, where from, and
// the lock list that pins every distribution file of the step's dependency closure by digest.
struct CommunityPackageStep {
    std::vector<std::string> packages;
    // Installer arguments naming the package source ("--index-url URL"; "--no-index --find-links
    // DIR"); none: the installer's default index.
    std::vector<std::string> source_arguments{};
    // A requirements file with "--hash=sha256:..." for every file; the installer then runs in
    // hash-checking mode. Absent: this release ships no digests for the step (see the pins).
    std::optional<std::filesystem::path> lock_file{};
};

// Everything an installation is pinned to, as one record whose defaults are this release's values.
struct CommunityPins {
    std::string repo_id = COMMUNITY_REPO_ID;
    std::string revision = COMMUNITY_REVISION;
    std::string runtime_version = COMMUNITY_RUNTIME_VERSION;
    std::string model_license = COMMUNITY_MODEL_LICENSE;
    int manifest_schema = COMMUNITY_MANIFEST_SCHEMA;
    // Distribution name → pinned version; verification reads these back from the environment.
    std::map<std::string, std::string> packages = {{"pyannote.audio", PYANNOTE_AUDIO_VERSION},
                                                   {"torch", TORCH_VERSION},
                                                   {"torchaudio", TORCHAUDIO_VERSION},
                                                   {"torchcodec", TORCHCODEC_VERSION}};
    // This release states no sizes or digests of the model files: each must exist as a regular
    // file, and the comparison with a pin is listed under "unverified".
    std::vector<CommunityModelFile> model_files = {{"embedding/pytorch_model.bin"},
                                                   {"segmentation/pytorch_model.bin"},
                                                   {"plda/plda.npz"},
                                                   {"plda/xvec_transform.npz"}};
    // The installer calls in order. This release ships no hash-pinned lock lists: the steps
    // install the pinned versions without digest checks, listed under "unverified".
    std::vector<CommunityPackageStep> package_steps = {
#if defined(__APPLE__)
        {{"torch", "torchaudio"}},
#else
        {{"torch", "torchaudio"}, {"--index-url", TORCH_CPU_INDEX}},
#endif
        {{"pyannote.audio", "torchcodec"}},
    };
};

// The machine an installation runs on ("Linux", "Darwin", ...; "x86_64", "arm64", ...).
struct CommunityHost {
    std::string system;
    std::string machine;
};
CommunityHost this_community_host();

// The moments of an installation, in their order, for on_step; the swap's follow (install_swap.h).
inline constexpr std::string_view COMMUNITY_STEP_LOCKED = "locked";
inline constexpr std::string_view COMMUNITY_STEP_DOWNLOADED = "downloaded";
inline constexpr std::string_view COMMUNITY_STEP_ENVIRONMENT = "environment";
inline constexpr std::string_view COMMUNITY_STEP_PACKAGES = "packages";
inline constexpr std::string_view COMMUNITY_STEP_CHECKED = "checked";

struct CommunityInstallOptions {
    // The install root when absent.
    std::optional<std::filesystem::path> root{};
    CommunityPins pins{};
    std::optional<CommunityHost> host{};
    // The hub (endpoint, token); the stored token at the default endpoint by default.
    HubClientOptions hub{};
    // The worker script the offline check runs; community_worker_script() when absent.
    std::optional<std::filesystem::path> worker_script{};
    // Where the console output of the environment and package commands goes (masked, line by
    // line); standard error when empty, since standard output carries the report alone.
    std::function<void(std::string_view line)> console{};
    // A "waiting" record while another installer holds the lock.
    ProgressCallback progress{};
    // Asked between steps and while a command runs: DownloadCancelled, staging removed.
    CancelEvent cancel_event{};
    // Called at each moment above: a seam for proving that an interruption leaves the root intact.
    std::function<void(std::string_view moment)> on_step{};
};

// Installs the runtime and the model when the root does not verify, and answers the root's
// verification report (ready or not). Raises CommunityInstallError, DownloadCancelled and
// file-system and child-process failures; the root is then as it was.
nlohmann::ordered_json install_community_runtime(const CommunityInstallOptions& options = {});

// The report on an installation: "ready", "root" (as given), "model_revision", "runtime_python",
// "reasons", "unverified", "manifest". Never raises for a bad installation. `root` defaults to
// the install root.
nlohmann::ordered_json verify_community_install(const std::optional<std::filesystem::path>& root = std::nullopt,
                                                const CommunityPins& pins = {});

}  // namespace tindrel::acquisition
