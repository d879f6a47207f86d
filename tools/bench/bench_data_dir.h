#pragma once

// A data directory made ready for a benchmark of the real window: settings written over what a
// kept directory holds, and a GGML model file put where the program finds a downloaded model.

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "recognition/hub_settings.h"
#include "recognition/whisper_engine.h"

namespace tindrel::bench {

// The keys of `values` set in DATA/settings.json; the file's other keys stay.
inline void update_settings(const std::filesystem::path& data, const nlohmann::ordered_json& values) {
    const std::filesystem::path path = data / "settings.json";
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    if (std::filesystem::exists(path)) {
        std::ifstream in(path);
        settings = nlohmann::ordered_json::parse(in);
    }
    settings.update(values);
    std::ofstream(path) << settings.dump(2);
}

// `model` becomes the cached file of the Whisper model `size` in the model cache (which HF_HOME
// names, so it is set first).
inline void place_cached_whisper_model(const std::string& size, const std::filesystem::path& model) {
    const recognition::WhisperModelFile file = recognition::whisper_model_hub_file(size, recognition::whisper_engine());
    const std::filesystem::path target = recognition::whisper_model_folder(file.repo_id) / file.filename;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(model, target, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace tindrel::bench
