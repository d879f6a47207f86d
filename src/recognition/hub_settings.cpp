/*
 * Decides which file a Whisper model size stands for, where its download goes and whether it is
 * already on disk. Both the download request and the cache lookup ask the engine for the
 * repository and file name, then derive the data folder with the same function. The lookup tries
 * the hub cache before that folder. Building a request throws when the engine or the size is
 * unusable, while the lookup answers with no value.
 */
#include "recognition/hub_settings.h"

#include "recognition/model_files.h"

#include <cmath>
#include <exception>
#include <stdexcept>

#include "acquisition/download_engine.h"
#include "acquisition/hub_client.h"
#include "acquisition/network_environment.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/wall_clock.h"
#include "recognition/internal/loading_engine.h"

namespace tindrel::recognition {

namespace fs = std::filesystem;

namespace {

// Creating the client and reading the token sit inside the try block too, so a failure there
// counts as a cache miss and the caller goes on to the data folder. A snapshot is accepted only if
// it holds the model file.
std::optional<std::string> cached_snapshot_folder(const WhisperModelFile& file) {
    try {
        const acquisition::HubClient client({.token = acquisition::huggingface_token()});
        const fs::path snapshot = client.cached_snapshot(file.repo_id, {file.filename});
        if (acquisition::holds_required_files(snapshot, {file.filename})) return snapshot.string();
    } catch (const std::exception&) {
        // Not in the hub cache (or not readable there): the data directory may still hold it.
    }
    return std::nullopt;
}

}  // namespace

// Surrounding blanks and letter case are ignored. An unset, blank or unknown value means automatic
// routing, so a typing error in the variable does not stop a download.
std::string huggingface_download_mode(const core::Environment& environment) {
    const std::string mode =
        core::unicode_lower(core::strip_blanks(environment.get(HF_DOWNLOAD_MODE_ENV).value_or("")));
    return mode == acquisition::ROUTE_DIRECT ? mode : std::string(acquisition::ROUTE_AUTO);
}

fs::path whisper_model_folder(std::string_view repo_id) {
    return stt_model_folder(repo_id);
}

// Throws for a size the engine does not know, so callers that want a plain "no" must ask the
// engine directly, as the cache lookup does.
WhisperModelFile whisper_model_hub_file(const std::string& model_size, const WhisperEngine& engine) {
    auto file = engine.model_file(model_size);
    if (!file) throw std::invalid_argument("Invalid model size '" + model_size + "'");
    return *file;
}

acquisition::ModelDownloadRequest whisper_model_download_request(const std::string& model_size,
                                                                 const std::string& route_policy,
                                                                 const std::string& download_profile,
                                                                 const std::optional<std::string>& job_id,
                                                                 const std::optional<std::string>& repo_id,
                                                                 const std::optional<std::string>& token,
                                                                 const WhisperEngine* engine) {
    std::string why;
    const WhisperEngine* usable = internal::available_engine(engine, why);
    if (!usable) throw std::runtime_error(std::string("Для загрузки Whisper нужен ") + WHISPER_ENGINE_NAME + ".");
    WhisperModelFile file = whisper_model_hub_file(model_size, *usable);
    // Replaced before the destination is computed, so the folder follows the given repository; the
    // file name is still the engine's.
    if (repo_id) file.repo_id = *repo_id;

    acquisition::ModelDownloadRequest request;
    // Without a given id, one is built from the size and the clock cut to whole seconds: size
    // "small" at 1700000000.9 gives "stt-small-1700000000".
    request.job_id = job_id.value_or(
        "stt-" + model_size + "-" + std::to_string(static_cast<long long>(std::trunc(core::wall_clock_seconds()))));
    request.model_kind = "stt:" + model_size;
    request.repo_id = file.repo_id;
    request.destination = whisper_model_folder(file.repo_id).string();
    request.allow_patterns = {file.filename};
    request.required_files = {file.filename};
    request.probe_filename = file.filename;
    // A direct mode set in the environment overrides the caller's policy; in automatic mode the
    // caller's policy stands.
    request.route_policy =
        huggingface_download_mode() == acquisition::ROUTE_DIRECT ? std::string(acquisition::ROUTE_DIRECT) : route_policy;
    request.profile = download_profile;
    // A token passed by the caller wins over the configured one, even when it is an empty string.
    request.token = token ? token : acquisition::huggingface_token();
    request.endpoint = acquisition::huggingface_endpoint();
    return request;
}

std::optional<std::string> whisper_model_cached_path(const std::string& model_size, const WhisperEngine* engine) {
    std::string why;
    const WhisperEngine* usable = internal::available_engine(engine, why);
    if (!usable) return std::nullopt;
    const auto file = usable->model_file(model_size);
    if (!file) return std::nullopt;
    if (auto snapshot = cached_snapshot_folder(*file)) return snapshot;
    fs::path folder;
    try {
        // A repository id that cannot be turned into a folder is treated as not cached, so the
        // lookup does not throw for it.
        folder = whisper_model_folder(file->repo_id);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    // The folder's existence is not enough; the model file must be in it.
    if (acquisition::holds_required_files(folder, {file->filename})) return folder.string();
    return std::nullopt;
}

bool whisper_model_is_cached(const std::string& model_size, const WhisperEngine* engine) {
    return whisper_model_cached_path(model_size, engine).has_value();
}

}  // namespace tindrel::recognition
