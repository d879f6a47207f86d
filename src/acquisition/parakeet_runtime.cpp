/*
 * Decides which Parakeet program and model file recognition runs with, and supplies the target
 * name, folder and download request an installation starts from. The resolver reads two
 * environment variables: a complete pair is checked against the pins in place, and without one the
 * installation in the data directory is verified and its report turned into a runtime record. Pins
 * and host facts arrive as arguments, and no state is kept between calls. A bad pair or an unready
 * report surfaces as ParakeetRuntimeUnavailable.
 */
#include "acquisition/parakeet_runtime.h"

#include <sys/utsname.h>

#include <optional>
#include <string>
#include <system_error>

#include "acquisition/internal/parakeet_integrity.h"
#include "acquisition/internal/parakeet_version.h"
#include "acquisition/parakeet_install.h"
#include "core/environment.h"
#include "core/paths.h"
#include "core/random_id.h"
#include "core/resources.h"
#include "core/text.h"

namespace tindrel::acquisition {

namespace fs = std::filesystem;

namespace {

// An unset variable and one holding nothing but blanks both give nullopt, so the resolver treats a
// blanked variable as absent.
std::optional<std::string> trimmed_variable(std::string_view name) {
    const auto value = core::process_environment().get(name);
    if (!value) return std::nullopt;
    std::string text(core::strip_blanks(*value));
    if (text.empty()) return std::nullopt;
    return text;
}

// weakly_canonical follows links and removes dots without requiring the whole path to exist. If it
// fails, the path comes back as given, so a comparison still happens instead of an exception.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path result = fs::weakly_canonical(path, error);
    return error ? path : result;
}

// The pair the override variables name: a prebuilt runtime in its "bin" folder, and a model file.
ParakeetRuntime external_runtime(const std::string& binary, const std::string& model,
                                 const ParakeetPins& pins, const ParakeetHost& host) {
    // The runtime folder lies two levels above the program: /opt/nemo/bin/nemo-speech gives
    // /opt/nemo.
    const fs::path executable = core::expand_user_absolute(binary);
    const fs::path model_path = core::expand_user_absolute(model);
    const fs::path runtime_folder = executable.parent_path().parent_path();
    try {
        // The given program must be the very one the runtime folder is checked by. Without this,
        // the checks below could pass for that folder while the returned record names some other
        // program beside it. Both sides are resolved first, so a link or a ".." in the variable
        // does not cause a mismatch.
        if (resolved(executable) != resolved(internal::runtime_executable(runtime_folder))) {
            throw ParakeetInstallError("External Parakeet executable is not in a runtime bin directory");
        }
        verify_adoptable_runtime(runtime_folder, pins, host);
        internal::verify_model_file(model_path, {pins.model_size, pins.model_sha256});
    } catch (const ParakeetInstallError& error) {
        // Installer errors are rethrown as the type that callers of the resolver expect. Other
        // exceptions pass through unchanged.
        throw ParakeetRuntimeUnavailable(std::string("External Parakeet runtime is invalid: ") +
                                         error.what());
    }
    // Revision, version, backend and device are copied from the pins, not read from the files, and
    // the executable keeps the path as the user gave it, with links unresolved.
    ParakeetRuntime runtime;
    runtime.executable = executable;
    runtime.model_path = model_path;
    runtime.model_revision = pins.revision;
    runtime.model_sha256 = pins.model_sha256.value_or("");
    runtime.runtime_version = pins.runtime_version;
    runtime.runtime_source_revision = pins.source_revision;
    runtime.runtime_backend = pins.backend;
    runtime.runtime_device = pins.device;
    return runtime;
}

// A missing key and a value that is not a string, such as null, both give the fallback.
std::string text_field(const nlohmann::ordered_json& report, const char* key, const std::string& fallback) {
    const auto found = report.find(key);
    return found != report.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// Entries are joined with "; " and those that are not strings appear as JSON, so ["no model", 3]
// becomes "no model; 3". The result is empty when the list is missing or not an array, and the
// resolver then puts in a general message.
std::string joined_reasons(const nlohmann::ordered_json& report) {
    std::string text;
    const auto reasons = report.find("reasons");
    if (reasons == report.end() || !reasons->is_array()) return text;
    for (const auto& reason : *reasons) {
        if (!text.empty()) text += "; ";
        text += reason.is_string() ? reason.get<std::string>() : reason.dump();
    }
    return text;
}

}  // namespace

// A braced list of pairs that start with a string becomes a JSON object, and ordered_json keeps
// the keys in the order written here.
nlohmann::ordered_json ParakeetRuntime::to_dict() const {
    return {{"executable", executable.string()},  {"model_path", model_path.string()},
            {"model_revision", model_revision},   {"model_sha256", model_sha256},
            {"runtime_version", runtime_version}, {"runtime_source_revision", runtime_source_revision},
            {"runtime_backend", runtime_backend}, {"runtime_device", runtime_device}};
}

// Both names are compared in lower case and known aliases are folded together: "Darwin" with
// "aarch64" gives "macos-arm64-cpu". Unknown names pass through in lower case, so "FreeBSD" with
// "riscv64" gives "freebsd-riscv64-cpu". The spelling matters, because the result is a key of
// adoptable_runtime_files, a resource folder name and a value compared with LINUX_X64_CPU_TARGET.
std::string platform_target_for(const std::string& system, const std::string& machine) {
    const std::string os = core::ascii_lower(system);
    const std::string name = os == "linux"     ? "linux"
                             : os == "windows" ? "windows"
                             : os == "darwin"  ? "macos"
                                               : os;
    const std::string lower = core::ascii_lower(machine);
    const std::string architecture = lower == "amd64" || lower == "x86_64"    ? "x64"
                                     : lower == "arm64" || lower == "aarch64" ? "arm64"
                                     : lower.empty()                          ? "unknown"
                                                                              : lower;
    return name + "-" + architecture + "-cpu";
}

std::string platform_target() {
#if defined(_WIN32)
    const std::string system = "Windows";
#elif defined(__APPLE__)
    const std::string system = "Darwin";
#else
    const std::string system = "Linux";
#endif
    // The system is fixed when compiling, but the machine name is asked at run time. If uname
    // fails, the empty name turns into "unknown" in the target.
    struct utsname names {};
    const std::string machine = ::uname(&names) == 0 ? names.machine : "";
    return platform_target_for(system, machine);
}

fs::path bundled_runtime_root(const std::string& target) {
    return core::resource_path({"parakeet-runtime", target});
}

// With the default pins the folder name ends in "541d1f99". Another revision therefore normally
// gets its own folder beside this one, and changing the prefix length would make existing
// installations impossible to find.
fs::path parakeet_install_root(const ParakeetPins& pins) {
    return core::data_dir() / "models" / "asr" / ("parakeet-tdt-0.6b-v3-q8-" + pins.revision.substr(0, 8));
}

ModelDownloadRequest parakeet_model_download_request(const fs::path& destination,
                                                     const std::optional<std::string>& job_id,
                                                     const ParakeetPins& pins) {
    ModelDownloadRequest request;
    // A job id from the caller is kept as it is, even an empty one; a random one is made just when
    // none is given.
    request.job_id = job_id ? *job_id : core::random_hex(32);
    request.model_kind = pins.model_id;
    request.repo_id = pins.repo_id;
    request.revision = pins.revision;
    request.destination = destination.string();
    // The same name fills the file list, the required list and the probe, so the request names a
    // single file of the repository.
    request.filenames = {pins.model_filename};
    request.required_files = {pins.model_filename};
    request.probe_filename = pins.model_filename;
    request.expected_sha256 = pins.model_sha256;
    request.route_policy = std::string(ROUTE_AUTO);
    request.profile = std::string(DEFAULT_DOWNLOAD_PROFILE);
    return request;
}

// Both override-free resolution and other holders of a report can use this, so it checks the
// report again itself. "ready" must be the boolean true; the text "true" or the number 1 is
// refused.
ParakeetRuntime runtime_from_report(const nlohmann::ordered_json& report) {
    const auto ready = report.find("ready");
    const auto executable = report.find("runtime_executable");
    const auto model = report.find("model_path");
    if (ready == report.end() || *ready != true || executable == report.end() || !executable->is_string() ||
        model == report.end() || !model->is_string()) {
        throw ParakeetRuntimeUnavailable("Parakeet verification report is not ready");
    }
    // A default-built record supplies the fallbacks. They are the release's constants, not the
    // pins the report was verified with, and the digest falls back to empty.
    const ParakeetRuntime pinned;
    ParakeetRuntime runtime;
    runtime.executable = executable->get<std::string>();
    runtime.model_path = model->get<std::string>();
    runtime.model_revision = text_field(report, "model_revision", pinned.model_revision);
    runtime.model_sha256 = text_field(report, "model_sha256", pinned.model_sha256);
    runtime.runtime_version = text_field(report, "runtime_version", pinned.runtime_version);
    runtime.runtime_source_revision =
        text_field(report, "runtime_source_revision", pinned.runtime_source_revision);
    runtime.runtime_backend = text_field(report, "runtime_backend", pinned.runtime_backend);
    runtime.runtime_device = text_field(report, "runtime_device", pinned.runtime_device);
    return runtime;
}

ParakeetRuntime resolve_parakeet_runtime(const ParakeetPins& pins, const ParakeetHost& host) {
    const auto binary = trimmed_variable("TINDREL_PARAKEET_BINARY");
    const auto model = trimmed_variable("TINDREL_PARAKEET_MODEL_PATH");
    // True when exactly one of the two is set. A lone variable is an error, so a program is not
    // silently paired with the installed model.
    if (binary.has_value() != model.has_value()) {
        throw ParakeetRuntimeUnavailable(
            "Set TINDREL_PARAKEET_BINARY and TINDREL_PARAKEET_MODEL_PATH together.");
    }
    if (binary) {
        // Overrides in a packaged build stop with an error instead of being ignored, so the user
        // learns that they have no effect.
        if (host.packaged) {
            throw ParakeetRuntimeUnavailable(
                "Parakeet environment overrides are disabled in packaged builds.");
        }
        // An invalid pair throws from here; there is no fallback to the installed runtime.
        return external_runtime(*binary, *model, pins, host);
    }
    const auto report = verify_parakeet_install(std::nullopt, pins, host);
    // Reading a const report by key requires the key to exist, so this relies on
    // verify_parakeet_install putting "ready" into its report for bad installations too.
    if (report["ready"] != true) {
        const std::string reasons = joined_reasons(report);
        throw ParakeetRuntimeUnavailable(
            "Parakeet is not installed or is invalid. Run `tindrel --install-parakeet` and retry: " +
            (reasons.empty() ? std::string("integrity verification failed") : reasons));
    }
    return runtime_from_report(report);
}

}  // namespace tindrel::acquisition
