// Verifying an installation: reads and checks, never changes, never raises for a bad installation.
#include <system_error>

#include "acquisition/internal/parakeet_integrity.h"
#include "acquisition/internal/parakeet_manifest.h"
#include "acquisition/internal/parakeet_version.h"
#include "acquisition/parakeet_install.h"
#include "core/digest.h"
#include "core/paths.h"
#include "core/text.h"

namespace tindrel::acquisition {

namespace fs = std::filesystem;

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The model object differs from the pins. Where the release pins no size or digest, the recorded
// one must still have the right form, as the model check relies on it.
bool model_matches_pins(const json& model, const ParakeetPins& pins) {
    // A missing key counts as a mismatch, and the comparison is between JSON values, so a text
    // "12" does not equal the number 12. The function answers true only when no field differs.
    const auto equals = [&](const char* key, const json& value) {
        const auto found = model.find(key);
        return found != model.end() && *found == value;
    };
    const auto size = model.find("size");
    const auto sha256 = model.find("sha256");
    // A pinned size must be equal. Without a pin, a recorded integer of zero or more is enough: 0
    // passes, while -1, 1.5 or "12" fails.
    const bool size_matches =
        pins.model_size ? equals("size", *pins.model_size)
                        : size != model.end() && size->is_number_integer() && size->get<std::int64_t>() >= 0;
    // The is_string test has to come before get<std::string>(), which throws on another JSON type.
    // Without a pinned digest, this shape check is the only demand made on the recorded one here.
    const bool sha256_matches = pins.model_sha256 ? equals("sha256", *pins.model_sha256)
                                                  : sha256 != model.end() && sha256->is_string() &&
                                                        core::is_sha256_hex(sha256->get<std::string>());
    return equals("id", pins.model_id) && equals("backend", pins.backend) &&
           equals("repo_id", pins.repo_id) && equals("revision", pins.revision) &&
           equals("filename", pins.model_filename) && size_matches && sha256_matches &&
           equals("license", pins.model_license);
}

// The first thing about the runtime object that differs from the pins, or absent.
std::optional<std::string> runtime_mismatch(const json& runtime, const ParakeetPins& pins) {
    // The reverse of the helper above: an absent key is a difference, so a runtime object with
    // missing fields is reported and not passed over.
    const auto differs = [&](const char* key, const std::string& value) {
        const auto found = runtime.find(key);
        return found == runtime.end() || *found != value;
    };
    // The mode has no pin: either of two words will do. It is tested first, and as the function
    // returns at the first difference, a runtime with a bad mode and a wrong version is reported
    // for its mode only.
    const auto mode = runtime.find("mode");
    if (mode == runtime.end() || (*mode != "bundled" && *mode != "managed"))
        return "runtime mode is unsupported";
    if (differs("version", pins.runtime_version)) return "runtime version does not match";
    if (differs("source_url", pins.source_url)) return "runtime source repository does not match";
    if (differs("source_revision", pins.source_revision)) return "runtime source revision does not match";
    if (differs("backend", pins.backend)) return "runtime backend does not match";
    if (differs("device", pins.device)) return "runtime device does not match";
    return std::nullopt;
}

// The reasons the manifest gives, in their order.
std::vector<std::string> manifest_reasons(const json& manifest, const ParakeetPins& pins,
                                          const ParakeetHost& host) {
    // The four parts are judged independently and each adds at most one reason. An empty object
    // therefore gives four: schema, target, model missing, runtime missing. find() on JSON that is
    // not an object returns end(), so such a manifest ends the same way without throwing.
    std::vector<std::string> reasons;
    const auto schema = manifest.find("schema_version");
    if (schema == manifest.end() || *schema != pins.manifest_schema)
        reasons.emplace_back("install manifest schema is unsupported");
    const auto target = manifest.find("target");
    if (target == manifest.end() || *target != host.target)
        reasons.emplace_back("runtime target does not match this platform");
    const auto model = manifest.find("model");
    if (model == manifest.end() || !model->is_object())
        reasons.emplace_back("model manifest is missing");
    else if (!model_matches_pins(*model, pins))
        reasons.emplace_back("model manifest does not match the pinned model");
    const auto runtime = manifest.find("runtime");
    if (runtime == manifest.end() || !runtime->is_object())
        reasons.emplace_back("runtime manifest is missing");
    else if (const auto mismatch = runtime_mismatch(*runtime, pins))
        reasons.push_back(*mismatch);
    return reasons;
}

void check_runtime_files(const json& runtime, const fs::path& runtime_folder, const ParakeetPins& pins) {
    const auto files = runtime.find("files");
    // An empty file list is refused like an absent one, since checking it would compare nothing
    // and still pass.
    if (files == runtime.end() || !files->is_object() || files->empty()) {
        throw ParakeetInstallError("runtime file manifest is missing");
    }
    // Both checks report failure by throwing, so the executable's version is looked at only after
    // the listed files have passed.
    internal::verify_file_manifest(runtime_folder, *files);
    internal::verify_runtime_version(internal::runtime_executable(runtime_folder), pins.runtime_version);
}

// A default-constructed JSON value is null, so an absent text stays in the report as a key with
// null.
ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json();
}

}  // namespace

// Checks run from the manifest to the model file to the runtime files, and a stage starts only
// while no reason has been found. A mismatch in the manifest thus spares the file checks, and the
// reasons list then holds manifest reasons only.
ordered_json verify_parakeet_install(const std::optional<fs::path>& root, const ParakeetPins& pins,
                                     const ParakeetHost& host) {
    const fs::path folder = core::expand_user_absolute((root ? *root : parakeet_install_root(pins)).string());
    const fs::path model_path = folder / pins.model_filename;
    std::vector<std::string> reasons;
    std::optional<fs::path> runtime_folder;

    internal::ManifestObject read = internal::read_install_manifest_object(folder);
    // Taken out before the problem is looked at, because the report carries the manifest in either
    // case.
    const json manifest = std::move(read.manifest);
    if (read.problem) {
        // An unreadable manifest gives this single reason. The runtime folder stays unset, so the
        // report shows null for the executable.
        reasons.push_back(*read.problem);
    } else {
        reasons = manifest_reasons(manifest, pins, host);
        if (reasons.empty()) {
            try {
                // Reached only when the manifest agreed with the pins, so a size or digest that
                // has no pin is known to be present and well formed here.
                internal::verify_model_file(model_path, internal::expected_model(pins, std::optional<json>(manifest)));
            } catch (const std::exception& error) {  // a file that cannot be read fails like a wrong one
                reasons.emplace_back(error.what());
            }
        }
        // The runtime folder is worked out even when reasons exist, so that the report can still
        // name the executable of an installation that failed.
        const auto runtime = manifest.find("runtime");
        if (runtime != manifest.end() && runtime->is_object()) {
            const auto mode = runtime->find("mode");
            // A missing or unknown mode falls to the bundled root. The manifest comparison has
            // already recorded a reason for it, so its files are not checked.
            const bool managed = mode != runtime->end() && *mode == "managed";
            runtime_folder = managed ? folder / "runtime" : host.bundled_runtime_root;
            // Tested again because the model check above may have added a reason: with a wrong
            // model file, the runtime is left unchecked.
            if (reasons.empty()) {
                try {
                    check_runtime_files(*runtime, *runtime_folder, pins);
                } catch (const std::exception& error) {  // a file that cannot be read fails like a wrong one
                    reasons.emplace_back(error.what());
                }
            }
        }
    }

    // Absent pins are listed apart from the reasons and do not affect "ready". An installation
    // that passes with neither pin set is ready and carries both notes.
    std::vector<std::string> unverified;
    if (!pins.model_size) unverified.emplace_back("Parakeet model size is not pinned");
    if (!pins.model_sha256) unverified.emplace_back("Parakeet model SHA-256 is not pinned");

    ordered_json report;
    report["ready"] = reasons.empty();
    report["root"] = folder.string();
    report["model_path"] = model_path.string();
    // The revision, digest, version, source revision, backend and device are the pinned values,
    // not what the manifest recorded. The recorded ones can be read under "manifest", which makes
    // a mismatch visible by comparing the two.
    report["model_revision"] = pins.revision;
    report["model_sha256"] = optional_text(pins.model_sha256);
    report["runtime_executable"] = runtime_folder
                                       ? ordered_json(internal::runtime_executable(*runtime_folder).string())
                                       : ordered_json();
    report["runtime_version"] = pins.runtime_version;
    report["runtime_source_revision"] = pins.source_revision;
    report["runtime_backend"] = pins.backend;
    report["runtime_device"] = pins.device;
    report["reasons"] = reasons;
    report["unverified"] = unverified;
    report["manifest"] = manifest;
    return report;
}

}  // namespace tindrel::acquisition
