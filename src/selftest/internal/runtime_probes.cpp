/*
 * Turns what two installers' verifiers find into self-test results. The diarization report is made
 * by the caller and only read here, while the Parakeet folder is verified on the spot and a
 * failure leaves as an exception.
 */
#include "selftest/internal/runtime_probes.h"

#include <string>

#include "acquisition/parakeet_install.h"

namespace tindrel::selftest::internal {

SelfTestCheck community_check(const nlohmann::ordered_json& report) {
    SelfTestCheck check{"community_diarization", false, false, ""};
    if (report.value("ready", false)) {
        check.success = true;
        check.detail = "pyannote Community-1 ready, revision=" + report.value("model_revision", std::string());
        return check;
    }
    const auto reasons = report.find("reasons");
    if (reasons != report.end() && reasons->is_array()) {
        // Entries that are not text are skipped: ["a", 3, "b"] gives "a; b".
        for (const auto& reason : *reasons) {
            if (!reason.is_string()) continue;
            if (!check.detail.empty()) check.detail += "; ";
            check.detail += reason.get<std::string>();
        }
    }
    if (check.detail.empty()) check.detail = "not installed";
    return check;
}

std::string parakeet_bundle_probe(const std::filesystem::path& runtime_root, const std::string& target) {
    acquisition::ParakeetHost host;
    host.target = target;
    host.bundled_runtime_root = runtime_root;
    // The target shown below is the last part of runtime_root, not the target argument, so the
    // path must not end in a slash.
    const nlohmann::json files = acquisition::verify_bundled_runtime(runtime_root, {}, host);
    return "NeMo-Speech.cpp ready, target=" + runtime_root.filename().string() +
           ", files=" + std::to_string(files.size());
}

}  // namespace tindrel::selftest::internal
