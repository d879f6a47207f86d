/*
 * Resolves a model source to the path of one GGML file on disk. An explicit model path takes
 * precedence: a file is returned as it is, and a folder is searched, with the model id serving
 * only to prefer one file name in it. Without a path, the id goes through the table to a file
 * name, which is looked for in the repository's local folder and downloaded only when it is not
 * there. Only names and file types are examined here, not the content of a model.
 */
#include "recognition/internal/whisper_model_location.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "acquisition/hub_client.h"
#include "core/logging.h"
#include "core/model_table.h"
#include "core/text.h"
#include "recognition/model_files.h"

namespace tindrel::recognition::internal {
namespace fs = std::filesystem;

namespace {

// The hub has no q8_0 file of large-v3, so "large" is its f16 file.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> MODEL_FILES = {{
    {"tiny", "ggml-tiny-q8_0.bin"},
    {"base", "ggml-base-q8_0.bin"},
    {"small", "ggml-small-q8_0.bin"},
    {"medium", "ggml-medium-q8_0.bin"},
    {"turbo", "ggml-large-v3-turbo-q8_0.bin"},
    {"large", "ggml-large-v3.bin"},
}};

// The error_code overload makes a missing or unreadable path count as "no" instead of throwing.
bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// An unknown or empty id is no error here; the search just falls back to the folder's only "*.bin"
// file. With both the tiny and the base file present, the id "tiny" picks its own file, while an
// unknown id ends in the error for several files.
fs::path file_in_folder(const fs::path& folder, const std::string& model_id) {
    if (const auto table_file = whisper_model_file_for(model_id)) {
        const fs::path named = folder / table_file->filename;
        if (is_regular(named)) return named;
    }
    std::vector<fs::path> candidates;
    std::error_code ec;
    // A failed step sets ec and ends the loop. The extension comparison is case-sensitive, so
    // "model.BIN" is not a candidate.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".bin" && is_regular(it->path())) candidates.push_back(it->path());
    }
    // Tested before the empty case, so that a folder that cannot be listed is not reported as
    // holding no model.
    if (ec)
        throw std::runtime_error("Cannot list the Whisper model folder " + folder.string() + ": " +
                                 ec.message());
    if (candidates.empty()) {
        throw std::runtime_error("The Whisper model folder " + folder.string() +
                                 " holds no GGML model file (*.bin)");
    }
    if (candidates.size() > 1) {
        // Directory order is unspecified; sorting keeps the message the same from run to run.
        std::sort(candidates.begin(), candidates.end());
        std::string names;
        for (const fs::path& candidate : candidates)
            names += (names.empty() ? "" : ", ") + candidate.filename().string();
        throw std::runtime_error("The Whisper model folder " + folder.string() +
                                 " holds several GGML model files (" + names + "); name the file itself");
    }
    return candidates.front();
}

}  // namespace

std::optional<WhisperModelFile> whisper_model_file_for(std::string_view model_id) {
    const std::string id = core::normal_model_id(model_id);
    for (const auto& [known, file] : MODEL_FILES) {
        if (id == known) return WhisperModelFile{.repo_id = WHISPER_GGML_REPO, .filename = std::string(file)};
    }
    return std::nullopt;
}

fs::path whisper_model_file_path(const WhisperModelSource& source) {
    // Every branch in this block returns or throws, so a bad path never falls through to a
    // download by model id.
    if (source.model_path) {
        const fs::path& path = *source.model_path;
        std::error_code ec;
        const auto status = fs::status(path, ec);
        if (status.type() == fs::file_type::regular) return path;
        if (status.type() == fs::file_type::directory) return file_in_folder(path, source.model_id);
        if (status.type() == fs::file_type::not_found || ec) {
            throw std::runtime_error("The Whisper model path does not exist: " + path.string());
        }
        throw std::runtime_error("The Whisper model path is neither a file nor a folder: " + path.string());
    }
    // Separates a source that names nothing from one whose id is not in the table.
    if (core::strip_blanks(source.model_id).empty()) {
        throw std::invalid_argument("A Whisper model needs a model path or a model id");
    }
    const auto file = whisper_model_file_for(source.model_id);
    if (!file) throw std::invalid_argument("Unknown Whisper model id: " + source.model_id);
    const fs::path folder = stt_model_folder(file->repo_id);
    const fs::path local = folder / file->filename;
    if (is_regular(local)) return local;
    core::get_logger()->info("whisper model download repo={} file={} folder={}", file->repo_id,
                             file->filename, folder.string());
    return acquisition::HubClient{}.download_file(file->repo_id, file->filename, folder);
}

}  // namespace tindrel::recognition::internal
