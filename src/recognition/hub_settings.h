#pragma once

// The model hub settings of Whisper downloads (read from the environment), the download request
// the window hands to the model download service, and whether a Whisper model is already on disk.
//
// Each Whisper model id stands for one GGML file on the hub (the engine's table names its
// repository and file), so the patterns, the required files and the probe of a request all name
// that one file, and a folder holds the model when that file lies anywhere below it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "acquisition/download_records.h"
#include "core/environment.h"
#include "recognition/whisper_engine.h"

namespace tindrel::recognition {

// "auto" or "direct"; "direct" forces the direct route of every Whisper download and of the
// summary model downloader.
inline constexpr std::string_view HF_DOWNLOAD_MODE_ENV = "TINDREL_HF_DOWNLOAD_MODE";
// Below the data directory: one folder per hub repository of Whisper models.
inline constexpr std::string_view WHISPER_MODELS_FOLDER = "models/stt";

// TINDREL_HF_DOWNLOAD_MODE trimmed and lower-cased when that is "auto" or "direct", else "auto".
std::string huggingface_download_mode(const core::Environment& environment = core::process_environment());

// The data directory's folder of a repository's Whisper models (stt_model_folder). Raises
// std::invalid_argument for a repository whose slug could not name a folder of its own.
std::filesystem::path whisper_model_folder(std::string_view repo_id);

// The hub file of a model id from the engine's table. Raises std::invalid_argument
// "Invalid model size '<id>'" for an id the table lacks.
WhisperModelFile whisper_model_hub_file(const std::string& model_size, const WhisperEngine& engine);

// The request the window starts on the model download service for a Whisper model: job id
// "stt-<id>-<whole seconds since the epoch>" unless given, kind "stt:<id>", the engine's repository
// unless one is given, the data directory's folder of that repository, the model's file as pattern,
// required file and probe, the route "direct" under the direct download mode (else the given
// policy), the given profile, the given token else the hub token, and the hub endpoint. Without an
// engine the process's one is used; when it cannot be had the request fails with
// "Для загрузки Whisper нужен whisper.cpp.".
acquisition::ModelDownloadRequest whisper_model_download_request(
    const std::string& model_size, const std::string& route_policy = std::string(acquisition::ROUTE_AUTO),
    const std::string& download_profile = std::string(acquisition::DEFAULT_DOWNLOAD_PROFILE),
    const std::optional<std::string>& job_id = std::nullopt, const std::optional<std::string>& repo_id = std::nullopt,
    const std::optional<std::string>& token = std::nullopt, const WhisperEngine* engine = nullptr);

// Without any network access: the hub cache's snapshot of the model's repository when it holds the
// model's file, else the data directory's folder of that repository when it does, else absent (also
// for an id the engine's table lacks, or when no engine can be had).
std::optional<std::string> whisper_model_cached_path(const std::string& model_size,
                                                     const WhisperEngine* engine = nullptr);
bool whisper_model_is_cached(const std::string& model_size, const WhisperEngine* engine = nullptr);

}  // namespace tindrel::recognition
