#include "acquisition/community_layout.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/resources.h"

namespace tindrel::acquisition {

namespace fs = std::filesystem;

namespace {

bool is_regular(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

}  // namespace

fs::path community_install_root() {
    return core::data_dir() / "models" / "diarization" / "pyannote-community-1" / COMMUNITY_REVISION;
}

fs::path community_runtime_folder(const fs::path& root) { return root / "runtime"; }

fs::path community_model_folder(const fs::path& root) { return root / "model"; }

std::optional<fs::path> existing_community_runtime_python(const fs::path& runtime_folder) {
    for (const fs::path& candidate : {runtime_folder / "bin" / "python", runtime_folder / "Scripts" / "python.exe"}) {
        if (is_regular(candidate)) return candidate;
    }
    return std::nullopt;
}

fs::path community_runtime_python(const fs::path& runtime_folder) {
    return existing_community_runtime_python(runtime_folder).value_or(runtime_folder / "bin" / "python");
}

fs::path community_worker_script() {
    const fs::path beside = core::executable_dir() / COMMUNITY_WORKER_SCRIPT_NAME;
    if (!core::executable_dir().empty() && is_regular(beside)) return beside;
    return core::resource_path({"resources", COMMUNITY_WORKER_SCRIPT_NAME});
}

std::vector<std::string> community_worker_command(const fs::path& python, const fs::path& worker_script,
                                                  const fs::path& model_folder, const std::string& revision,
                                                  pid_t parent_pid, const core::Environment& environment) {
    return {python.string(),   worker_script.string(),
            "--model",         model_folder.string(),
            "--revision",      revision,
            "--device",        environment.get(COMMUNITY_DEVICE_ENV).value_or(COMMUNITY_DEFAULT_DEVICE),
            "--parent-pid",    std::to_string(parent_pid)};
}

std::vector<std::string> community_check_command(const fs::path& python, const fs::path& worker_script,
                                                 const fs::path& model_folder) {
    return {python.string(), worker_script.string(), "--model", model_folder.string(), "--revision",
            COMMUNITY_REVISION, "--device", COMMUNITY_DEFAULT_DEVICE, "--check"};
}

std::map<std::string, std::string> community_offline_variables() {
    return {{"PYANNOTE_METRICS_ENABLED", "0"}, {"HF_HUB_OFFLINE", "1"}, {"TRANSFORMERS_OFFLINE", "1"}};
}

std::map<std::string, std::string> community_worker_environment(const core::Environment& environment) {
    std::map<std::string, std::string> added;
    for (const auto& [name, value] : community_offline_variables()) {
        if (!environment.get(name)) added.emplace(name, value);
    }
    return added;
}

std::string community_request_line(long long request_id, const std::string& audio_path) {
    // Dumped without escaping non-ASCII characters; invalid UTF-8 is replaced rather than refused.
    const std::string path = nlohmann::json(audio_path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "{\"request_id\": " + std::to_string(request_id) + ", \"audio_path\": " + path + "}";
}

}  // namespace tindrel::acquisition
