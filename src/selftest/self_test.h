#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acquisition/community_install.h"
#include "audio/capture.h"
#include "core/build_capabilities.h"
#include "core/environment.h"
#include "credentials/credential_store.h"

namespace tindrel::selftest {

// One named check of the self-test; `required` checks decide the overall result.
struct SelfTestCheck {
    std::string name;
    bool success = false;
    bool required = true;
    // The probe's result on success; on failure the error's type name, ": " and its message.
    std::string detail;

    // {"name", "success", "required", "detail"} in that order.
    nlohmann::ordered_json to_dict() const;
};

struct SelfTestReport {
    std::string version;
    bool frozen = false;
    bool success = false;  // every required check passed
    core::BuildCapabilities capabilities;
    std::vector<SelfTestCheck> checks;  // in run order
    // The shipped cloud configuration's public fields; only packaged builds carry one.
    std::optional<nlohmann::ordered_json> cloud_config;

    // {"version", "frozen", "success", "capabilities", "checks"[, "cloud_config"]} in that order.
    nlohmann::ordered_json to_dict() const;
};

// The longest each check that can block without bound may take; past it the check fails.
struct SelfTestLimits {
    std::chrono::milliseconds qt{std::chrono::seconds(60)};
    std::chrono::milliseconds spawn{std::chrono::seconds(60)};
    std::chrono::milliseconds cuda_worker{std::chrono::seconds(120)};
    std::chrono::milliseconds llama_worker{std::chrono::seconds(120)};
    std::chrono::milliseconds tool{std::chrono::seconds(15)};
};

// Everything the checks depend on beyond the running process, so each branch (packaged, CUDA,
// another platform) can run anywhere.
struct SelfTestInputs {
    bool frozen = false;
    // Where the build description, the icon, the shipped cloud configuration and the shipped
    // Parakeet runtime are looked for.
    std::filesystem::path resource_root{};
    std::filesystem::path data_dir{};
    // The program the worker checks start; this program when absent.
    std::optional<std::filesystem::path> worker_program{};
    // "linux", "win32", "darwin", or another system's name.
    std::string platform{};
    std::function<std::optional<std::filesystem::path>(const std::string&)> find_tool{};
    // SSL_CERT_FILE, CUDA_PATH and the cloud's variables; the process environment when absent.
    const core::Environment* environment = nullptr;
    // The platform credential store the cloud check names; the platform's when absent.
    credentials::CredentialStore* credential_store = nullptr;
    // The diarization runtime's install root; the installer's default when absent.
    std::optional<std::filesystem::path> community_root{};
    // What the diarization runtime must be pinned to: this release's pins by default.
    acquisition::CommunityPins community_pins{};
    // The shipped Parakeet runtime's platform target.
    std::string parakeet_target{};
    // The audio check's backend for a platform name (audio::create_audio_backend when empty) and,
    // on Windows and macOS, the capture layer's availability probe.
    std::function<std::unique_ptr<audio::AudioBackend>(const std::optional<std::string>&)> create_audio_backend{};
    std::function<std::string()> capture_probe{};
    SelfTestLimits limits{};

    // This process's: is_frozen(), bundle_root(), data_dir(), this program, this platform,
    // bundled_tool_path(), the process environment, the platform store.
    static SelfTestInputs of_this_program();
};

// Runs every check in its fixed order; never throws (a failing check is reported, not raised).
SelfTestReport run_self_test(const SelfTestInputs& inputs);
// The same for this process (SelfTestInputs::of_this_program()).
SelfTestReport run_self_test();

// Runs one probe; anything it throws becomes a failed entry, so later checks still run. Logs
// "self-test check name=N success=S seconds=T"; a log that cannot be written changes nothing.
SelfTestCheck run_check(const std::string& name, const std::function<std::string()>& probe, bool required = true);

}  // namespace tindrel::selftest
