// Verifying a diarization installation: reads and checks, never changes, never raises for a bad
// installation.
#include <system_error>

#include "acquisition/community_install.h"
#include "acquisition/internal/community_files.h"
#include "acquisition/internal/community_python.h"
#include "acquisition/internal/parakeet_manifest.h"

namespace tindrel::acquisition {

namespace fs = std::filesystem;

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

bool is_regular(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::vector<std::string> manifest_reasons(const json& manifest, const CommunityPins& pins) {
    std::vector<std::string> reasons;
    const auto differs = [&](const char* key, const json& value) {
        const auto found = manifest.find(key);
        return found == manifest.end() || *found != value;
    };
    if (differs("schema_version", pins.manifest_schema)) reasons.emplace_back("install manifest schema is unsupported");
    if (differs("runtime_version", pins.runtime_version)) reasons.emplace_back("runtime version does not match");
    if (differs("repo_id", pins.repo_id)) reasons.emplace_back("model repository does not match");
    if (differs("model_revision", pins.revision))
        reasons.emplace_back("model revision does not match the pinned revision");
    return reasons;
}

bool recorded_packages_match(const json& manifest, const CommunityPins& pins) {
    const auto packages = manifest.find("packages");
    if (packages == manifest.end() || !packages->is_object()) return false;
    for (const auto& [name, version] : pins.packages) {
        const auto found = packages->find(name);
        if (found == packages->end() || text_of(*found) != version) return false;
    }
    return true;
}

std::optional<std::string> installed_packages_reason(const fs::path& python, const CommunityPins& pins) {
    internal::RuntimeVersions installed;
    try {
        installed = internal::runtime_package_versions(python, pins);
    } catch (const std::exception&) {  // cannot run, fails, or prints no JSON
        return "installed runtime packages could not be verified";
    }
    for (const auto& [name, version] : pins.packages) {
        if (installed.packages.value(name, "") != version) return "installed runtime package versions were modified";
    }
    return std::nullopt;
}

}  // namespace

ordered_json verify_community_install(const std::optional<fs::path>& root, const CommunityPins& pins) {
    const fs::path folder = root ? *root : community_install_root();
    const fs::path python = community_runtime_python(community_runtime_folder(folder));
    const fs::path model = community_model_folder(folder);
    std::vector<std::string> reasons;
    internal::ManifestObject read = internal::read_install_manifest_object(folder);
    const json manifest = std::move(read.manifest);
    if (read.problem) reasons.push_back(*read.problem);
    if (!is_regular(python)) reasons.emplace_back("isolated Python runtime is missing");
    if (!is_regular(model / "config.yaml")) reasons.emplace_back("Community-1 model config is missing");
    if (!manifest.empty()) {
        for (std::string& reason : manifest_reasons(manifest, pins)) reasons.push_back(std::move(reason));
    }
    if (reasons.empty()) {
        try {
            internal::check_community_model_files(model, pins);
        } catch (const std::exception& error) {
            reasons.emplace_back(error.what());
        }
    }
    if (reasons.empty()) {
        if (!recorded_packages_match(manifest, pins)) {
            reasons.emplace_back("runtime package versions do not match the lock");
        } else if (const auto reason = installed_packages_reason(python, pins)) {
            reasons.push_back(*reason);
        }
    }

    ordered_json report;
    report["ready"] = reasons.empty();
    report["root"] = folder.string();
    report["model_revision"] = pins.revision;
    report["runtime_python"] = python.string();
    report["reasons"] = reasons;
    report["unverified"] = internal::unpinned_community_comparisons(pins);
    report["manifest"] = manifest;
    return report;
}

}  // namespace tindrel::acquisition
