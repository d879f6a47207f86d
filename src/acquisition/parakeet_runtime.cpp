#include "acquisition/parakeet_runtime.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/environment.h"
#include "core/paths.h"
#include "core/resources.h"
#include "core/text.h"

namespace tindrel::acquisition {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> trimmed_variable(std::string_view name) {
    const auto value = core::process_environment().get(name);
    if (!value) return std::nullopt;
    std::string text(core::strip_blanks(*value));
    if (text.empty()) return std::nullopt;
    return text;
}

bool is_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// The program named by the override variables: a file in a runtime's "bin" folder beside its "lib".
ParakeetRuntime external_runtime(const std::string& binary, const std::string& model) {
    const fs::path executable = core::expand_user_absolute(binary);
    const fs::path model_path = core::expand_user_absolute(model);
    const auto invalid = [](const std::string& why) {
        return ParakeetRuntimeUnavailable("External Parakeet runtime is invalid: " + why);
    };
    if (executable.parent_path().filename() != "bin" || executable.filename() != "nemo-speech") {
        throw invalid("External Parakeet executable is not in a runtime bin directory: " + executable.string());
    }
    if (!is_file(executable)) throw invalid("the runtime executable is missing: " + executable.string());
    if (!is_file(model_path)) throw invalid("the model file is missing: " + model_path.string());
    ParakeetRuntime runtime;
    runtime.executable = executable;
    runtime.model_path = model_path;
    return runtime;
}

}  // namespace

ParakeetRuntime resolve_parakeet_runtime() {
    const auto binary = trimmed_variable("TINDREL_PARAKEET_BINARY");
    const auto model = trimmed_variable("TINDREL_PARAKEET_MODEL_PATH");
    if (binary.has_value() != model.has_value()) {
        throw ParakeetRuntimeUnavailable("Set TINDREL_PARAKEET_BINARY and TINDREL_PARAKEET_MODEL_PATH together.");
    }
    if (binary) {
        if (core::is_frozen()) {
            throw ParakeetRuntimeUnavailable("Parakeet environment overrides are disabled in packaged builds.");
        }
        return external_runtime(*binary, *model);
    }
    // The managed installation and its verification are not part of this build yet.
    throw ParakeetRuntimeUnavailable(
        "Parakeet is not installed or is invalid. Run `tindrel --install-parakeet` and retry: "
        "no verified installation was found");
}

ParakeetRuntime install_parakeet_runtime(const ParakeetInstallProgress&, const std::function<bool()>&) {
    throw ParakeetInstallError("Installing the Parakeet runtime is not available in this build.");
}

}  // namespace tindrel::acquisition
