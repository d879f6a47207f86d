/*
 * Runs the checks one after another and collects their results into a report that can be written
 * as JSON. Each probe goes through run_check, which times it, turns an exception into a failed
 * check and logs the outcome, so one such failure does not stop the checks after it. The inputs
 * say where the parts are and which replacements to use, and the build's capabilities decide
 * whether the CUDA and Parakeet checks are required. Overall success is worked out at the end,
 * from the required checks alone.
 */
#include "selftest/self_test.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "acquisition/community_install.h"
#include "acquisition/parakeet_install.h"
#include "acquisition/parakeet_pins.h"
#include "cloud/cloud_config.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/resources.h"
#include "core/version.h"
#include "selftest/internal/audio_probes.h"
#include "selftest/internal/engine_probes.h"
#include "selftest/internal/network_probes.h"
#include "selftest/internal/probes.h"
#include "selftest/internal/runtime_probes.h"

#ifndef TINDREL_CUBLAS_MAJOR
// The fallback for a build that defines no value of its own.
#define TINDREL_CUBLAS_MAJOR 12
#endif

namespace tindrel::selftest {
namespace fs = std::filesystem;

namespace {

// The CUDA major release the build's CUDA backend is made with, whose cuBLAS the CUDA check loads.
constexpr int CUBLAS_MAJOR = TINDREL_CUBLAS_MAJOR;

// The detail is left out of the log line. snprintf cuts the line at 511 characters and still ends
// it with a zero, so a long name cannot overrun the buffer.
void log_check(const SelfTestCheck& check, double seconds) {
    char line[512];
    std::snprintf(line, sizeof line, "self-test check name=%s success=%s seconds=%.3f", check.name.c_str(),
                  check.success ? "true" : "false", seconds);
    core::log_quietly(spdlog::level::info, line);
}

}  // namespace

// ordered_json keeps keys in the order of insertion, so the order of these lines is the order in
// the output.
nlohmann::ordered_json SelfTestCheck::to_dict() const {
    nlohmann::ordered_json out;
    out["name"] = name;
    out["success"] = success;
    out["required"] = required;
    out["detail"] = detail;
    return out;
}

nlohmann::ordered_json SelfTestReport::to_dict() const {
    nlohmann::ordered_json out;
    out["version"] = version;
    out["frozen"] = frozen;
    out["success"] = success;
    out["capabilities"] = capabilities.to_dict();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const SelfTestCheck& check : checks) list.push_back(check.to_dict());
    out["checks"] = std::move(list);
    // Left out entirely, not written as null, when there is none.
    if (cloud_config) out["cloud_config"] = *cloud_config;
    return out;
}

// The probe is called before this returns and is not kept, so it may capture the caller's locals
// by reference. success is set only after the probe has returned its text.
SelfTestCheck run_check(const std::string& name, const std::function<std::string()>& probe, bool required) {
    const auto started = std::chrono::steady_clock::now();
    SelfTestCheck check;
    check.name = name;
    check.required = required;
    try {
        check.detail = probe();
        check.success = true;
    } catch (...) {
        check.success = false;
        // Describing the failure builds strings and can itself throw; the fixed text keeps such an
        // exception from ending the whole run.
        try {
            check.detail = internal::failure_detail(std::current_exception());
        } catch (...) {
            check.detail = "unknown: the failure could not be described";
        }
    }
    log_check(check, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return check;
}

// Fields not set here keep their defaults. With a null environment run_self_test uses this
// process's own, and with a null credential store the cloud check uses the platform's.
SelfTestInputs SelfTestInputs::of_this_program() {
    SelfTestInputs inputs;
    inputs.frozen = core::is_frozen();
    inputs.resource_root = core::bundle_root();
    inputs.data_dir = core::data_dir();
    inputs.platform = core::system_platform();
    inputs.find_tool = [](const std::string& name) { return core::bundled_tool_path(name); };
    inputs.parakeet_target = acquisition::platform_target();
    inputs.capture_probe = internal::platform_capture_probe(inputs.platform);
    return inputs;
}

SelfTestReport run_self_test() { return run_self_test(SelfTestInputs::of_this_program()); }

SelfTestReport run_self_test(const SelfTestInputs& inputs) {
    SelfTestReport report;
    try {
        report.version = core::app_version();
    } catch (...) {
        report.version = "0+unknown";
    }
    report.frozen = inputs.frozen;
    try {
        report.capabilities = core::build_capabilities_at(inputs.resource_root);
    } catch (...) {
        // Detection does not throw for missing parts; this only guards against the unforeseen.
        report.capabilities.builtin_summary_accelerator = "cpu";
    }
    const std::string accelerator = report.capabilities.builtin_summary_accelerator;
    // With "cuda" the CUDA check is required and llama.cpp is probed in a worker. With another
    // accelerator, the "cpu" fallback above included, the CUDA check still runs but its failure
    // does not count, and llama.cpp is probed in this process.
    const bool cuda_flavour = accelerator == "cuda";
    // The Parakeet check runs either way, but it is required only in a packaged build whose
    // capabilities name the bundled runtime.
    const bool shipped_parakeet = inputs.frozen && report.capabilities.bundled_parakeet_runtime;
    const core::Environment& environment =
        inputs.environment != nullptr ? *inputs.environment : core::process_environment();
    // Calling an empty std::function would throw; here it means that no tool is found, and
    // tool_probe then reports "ffmpeg was not found".
    const auto find_tool = [&inputs](const std::string& name) -> std::optional<fs::path> {
        return inputs.find_tool ? inputs.find_tool(name) : std::nullopt;
    };
    const fs::path icon = inputs.resource_root / "assets" / "tindrel.png";
    const fs::path cloud_file = inputs.resource_root / cloud::BUNDLED_CLOUD_CONFIG_FILENAME;
    const std::optional<fs::path>& worker = inputs.worker_program;
    const SelfTestLimits& limits = inputs.limits;

    auto& checks = report.checks;
    // The order of these calls is the order of the checks in the report.
    checks.push_back(run_check("qt", [&] { return internal::qt_check(icon, worker, limits.qt); }));
    checks.push_back(run_check("sqlite", [&] { return internal::sqlite_probe(inputs.data_dir); }));
    checks.push_back(run_check("spawn", [&] { return internal::spawn_probe(worker, limits.spawn); }));
    checks.push_back(run_check("silero", [] { return internal::silero_probe(); }));
    checks.push_back(run_check("ctranslate2", [] { return internal::engine_probe(); }));
    checks.push_back(run_check("whisper_runtime", [&] { return internal::whisper_runtime_probe(inputs.frozen); }));
    checks.push_back(run_check(
        "ctranslate2_cuda_runtime",
        [&] {
            return internal::cuda_runtime_check(internal::cublas_load_for(inputs.platform, environment, CUBLAS_MAJOR),
                                                worker, limits.cuda_worker);
        },
        cuda_flavour));
    checks.push_back(run_check("llama_runtime", [&] {
        internal::LlamaProbeInputs llama;
        llama.declared_accelerator = accelerator;
        llama.frozen = inputs.frozen;
        llama.platform = inputs.platform;
        // A CUDA runtime loads in a fresh worker, as in the summary model's process.
        return cuda_flavour ? internal::llama_worker_check(llama, worker, limits.llama_worker)
                            : internal::llama_probe(llama);
    }));
    checks.push_back(run_check("model_download_runtime", [&] { return internal::download_runtime_probe(environment); }));
    checks.push_back(run_check("cloud_auth_runtime", [&] {
        return internal::cloud_auth_probe({.frozen = inputs.frozen,
                                           .bundled_file = cloud_file,
                                           .environment = &environment,
                                           .platform_store = inputs.credential_store});
    }));
    checks.push_back(run_check(
        "community_diarization",
        [&] {
            const SelfTestCheck verified = internal::community_check(
                acquisition::verify_community_install(inputs.community_root, inputs.community_pins));
            // Thrown so that run_check records the failure in its usual form: a report without
            // reasons ends up as "SelfTestError: not installed".
            if (!verified.success) throw SelfTestError(verified.detail);
            return verified.detail;
        },
        false));
    checks.push_back(run_check(
        "parakeet_runtime_bundle",
        [&] {
            const fs::path root = inputs.resource_root / "parakeet-runtime" / inputs.parakeet_target;
            return internal::parakeet_bundle_probe(root, inputs.parakeet_target);
        },
        shipped_parakeet));
    checks.push_back(run_check("ffmpeg", [&] { return internal::tool_probe("ffmpeg", find_tool("ffmpeg"), limits.tool); }));
    checks.push_back(run_check("ffprobe", [&] { return internal::tool_probe("ffprobe", find_tool("ffprobe"), limits.tool); }));
    checks.push_back(run_check("audio_backend", [&] {
        return internal::audio_backend_probe({.platform = inputs.platform,
                                              .find_tool = find_tool,
                                              .capture_probe = inputs.capture_probe,
                                              .create_backend = inputs.create_audio_backend});
    }));

    // A failed check that is not required leaves this true: a missing diarization runtime shows up
    // in the list but does not fail the report.
    report.success = true;
    for (const SelfTestCheck& check : checks) {
        if (check.required && !check.success) report.success = false;
    }
    // Comes after success is settled, so leaving this section out does not change the verdict.
    report.cloud_config = internal::report_cloud_config(inputs.frozen, cloud_file);
    return report;
}

}  // namespace tindrel::selftest
