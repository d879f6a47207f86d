#include "acquisition/internal/parakeet_manifest.h"

#include <fstream>

#include "core/atomic_file.h"
#include "core/digest.h"
#include "core/wall_clock.h"

namespace tindrel::acquisition::internal {

namespace fs = std::filesystem;

nlohmann::json install_manifest(const ParakeetPins& pins, const std::string& target,
                                const StagedRuntime& runtime, const ModelExpectation& model) {
    return {{"schema_version", pins.manifest_schema},
            {"installed_at", core::wall_clock_seconds()},
            {"target", target},
            {"model",
             {{"id", pins.model_id},
              {"backend", pins.backend},
              {"repo_id", pins.repo_id},
              {"revision", pins.revision},
              {"filename", pins.model_filename},
              {"size", pins.model_size.value_or(model.size.value_or(0))},
              {"sha256", pins.model_sha256.value_or(model.sha256.value_or(""))},
              {"license", pins.model_license}}},
            {"runtime",
             {{"mode", runtime.mode},
              {"version", pins.runtime_version},
              {"source_url", pins.source_url},
              {"source_revision", pins.source_revision},
              {"backend", pins.backend},
              {"device", pins.device},
              {"files", runtime.files}}}};
}

void write_install_manifest(const fs::path& folder, const nlohmann::json& manifest) {
    core::write_file_atomically(folder / INSTALL_MANIFEST_FILE, manifest.dump(2, ' ', false) + "\n", 0644);
}

std::optional<nlohmann::json> read_install_manifest(const fs::path& folder) {
    std::ifstream in(folder / INSTALL_MANIFEST_FILE, std::ios::binary);
    if (!in) return std::nullopt;
    nlohmann::json manifest = nlohmann::json::parse(in, nullptr, false);
    if (manifest.is_discarded()) return std::nullopt;
    return std::make_optional(std::move(manifest));
}

ManifestObject read_install_manifest_object(const fs::path& folder) {
    std::optional<nlohmann::json> read = read_install_manifest(folder);
    if (!read) return {nlohmann::json::object(), "install manifest is missing or invalid"};
    if (!read->is_object()) return {nlohmann::json::object(), "install manifest is not an object"};
    return {std::move(*read), std::nullopt};
}

ModelExpectation expected_model(const ParakeetPins& pins, const std::optional<nlohmann::json>& manifest) {
    ModelExpectation expected{pins.model_size, pins.model_sha256};
    const nlohmann::json* model = nullptr;
    if (manifest && manifest->is_object()) {
        const auto found = manifest->find("model");
        if (found != manifest->end() && found->is_object()) model = &*found;
    }
    if (model == nullptr) return expected;
    if (!expected.size) {
        const auto size = model->find("size");
        if (size != model->end() && size->is_number_integer() && size->get<std::int64_t>() >= 0) {
            expected.size = size->get<std::int64_t>();
        }
    }
    if (!expected.sha256) {
        const auto sha256 = model->find("sha256");
        if (sha256 != model->end() && sha256->is_string() &&
            core::is_sha256_hex(sha256->get<std::string>())) {
            expected.sha256 = sha256->get<std::string>();
        }
    }
    return expected;
}

}  // namespace tindrel::acquisition::internal
