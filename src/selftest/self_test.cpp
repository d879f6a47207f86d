#include "selftest/self_test.h"

#include <exception>

#include "acquisition/community_install.h"
#include "acquisition/parakeet_pins.h"
#include "core/llama_guard.h"
#include "core/paths.h"
#include "core/resources.h"
#include "core/version.h"
#include "selftest/internal/audio_probes.h"
#include "selftest/internal/probes.h"
#include "selftest/internal/runtime_probes.h"

namespace tindrel::selftest {

namespace {

// Probes whose runtime is not part of this build yet: reported as failed entries in their place,
// so the report keeps its full shape and order.
SelfTestCheck not_built(const std::string& name, bool required = true) {
    return SelfTestCheck{name, false, required, "not built yet"};
}

}  // namespace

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
    if (cloud_config) out["cloud_config"] = *cloud_config;
    return out;
}

SelfTestCheck run_check(const std::string& name, const std::function<std::string()>& probe, bool required) {
    SelfTestCheck check;
    check.name = name;
    check.required = required;
    try {
        check.detail = probe();
        check.success = true;
    } catch (...) {
        check.success = false;
        try {
            check.detail = internal::failure_detail(std::current_exception());
        } catch (...) {
            check.detail = "unknown: the failure could not be described";
        }
    }
    return check;
}

SelfTestReport run_self_test() {
    SelfTestReport report;
    try {
        report.version = core::app_version();
    } catch (...) {
        report.version = "0+unknown";
    }
    report.frozen = core::is_frozen();
    try {
        report.capabilities = core::build_capabilities();
    } catch (...) {
        // Detection does not throw for missing parts; this only guards against the unforeseen.
        report.capabilities.builtin_summary_accelerator = "cpu";
    }
    const bool cuda_flavour = report.capabilities.builtin_summary_accelerator == "cuda";
    const bool shipped_parakeet = report.frozen && report.capabilities.bundled_parakeet_runtime;

    auto& checks = report.checks;
    checks.push_back(run_check("qt", [] { return internal::qt_check(core::app_icon_path()); }));
    checks.push_back(run_check("sqlite", [] { return internal::sqlite_probe(core::data_dir()); }));
    checks.push_back(run_check("spawn", [] { return internal::spawn_probe(); }));
    checks.push_back(run_check("silero", [] { return internal::silero_probe(); }));
    checks.push_back(not_built("ctranslate2"));
    checks.push_back(not_built("whisper_runtime"));
    checks.push_back(not_built("ctranslate2_cuda_runtime", cuda_flavour));
    // A "cuda" build must probe llama.cpp in a fresh worker, which is not built yet; the CPU build
    // probes it here.
    const std::string accelerator = report.capabilities.builtin_summary_accelerator;
    checks.push_back(cuda_flavour ? not_built("llama_runtime") : run_check("llama_runtime", [&accelerator] {
        return internal::llama_probe(accelerator, core::llama_diskcache_guard_active);
    }));
    checks.push_back(not_built("model_download_runtime"));
    checks.push_back(not_built("cloud_auth_runtime"));
    try {
        checks.push_back(internal::community_check(acquisition::verify_community_install()));
    } catch (...) {
        checks.push_back({"community_diarization", false, false, internal::failure_detail(std::current_exception())});
    }
    checks.push_back(run_check(
        "parakeet_runtime_bundle",
        [] { return internal::parakeet_bundle_probe(acquisition::bundled_runtime_root()); }, shipped_parakeet));
    checks.push_back(run_check("ffmpeg", [] { return internal::tool_probe("ffmpeg", core::bundled_tool_path("ffmpeg")); }));
    checks.push_back(run_check("ffprobe", [] { return internal::tool_probe("ffprobe", core::bundled_tool_path("ffprobe")); }));
    checks.push_back(run_check("audio_backend", [] {
        return internal::audio_backend_probe(std::nullopt, [](const std::string& tool) { return core::bundled_tool_path(tool); });
    }));

    report.success = true;
    for (const SelfTestCheck& check : checks) {
        if (check.required && !check.success) report.success = false;
    }
    // A packaged build's shipped cloud configuration is read here once the cloud client exists;
    // until then no build carries "cloud_config".
    return report;
}

}  // namespace tindrel::selftest
