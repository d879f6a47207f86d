#pragma once

// Which GGML file a model source means, fetching it from the hub when a model id's file is not in
// the data directory yet.

#include <filesystem>
#include <optional>
#include <string_view>

#include "recognition/whisper_engine.h"

namespace tindrel::recognition::internal {

// The hub repository of every model id's file.
inline constexpr const char* WHISPER_GGML_REPO = "ggerganov/whisper.cpp";

// The table of model ids (trimmed and lower-cased first) to hub files; absent for any other id.
std::optional<WhisperModelFile> whisper_model_file_for(std::string_view model_id);

// The model file of a source:
// - a model path that is a file: that file;
// - a model path that is a folder: the table's file for the model id when the folder holds it,
//   else the one "*.bin" file directly in the folder (none, or several: an error naming them);
// - no model path: the id's file in stt_model_folder(repository) when it is there, else that file
//   fetched from the hub into that folder (acquisition::HubClient, HF_ENDPOINT and the token as
//   the client reads them).
// Errors: std::invalid_argument for an unknown id or a source naming nothing; std::runtime_error
// naming the path for a missing path or a folder without one model file; hub errors as they come.
std::filesystem::path whisper_model_file_path(const WhisperModelSource& source);

}  // namespace tindrel::recognition::internal
