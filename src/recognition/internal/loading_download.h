#pragma once

// A Whisper model download inside a worker process, with its progress relayed as model load events.

#include <filesystem>
#include <optional>
#include <string>

#include "acquisition/download_records.h"
#include "recognition/model_loading.h"

namespace tindrel::recognition::internal {

// A progress callback that puts each download record on the queue as an event of the model with
// the same stage, byte counts, detail, speed, remaining time, route, engine, retries and resumed
// bytes. Records from several threads reach the queue one at a time.
acquisition::ProgressCallback relay_download_progress(const ModelLoadEventQueue& event_queue,
                                                      const std::string& model_size);

// Downloads the model's file into the data directory (without a cancel event) after a "checking"
// event naming the repository and whether a hub token is present; answers the downloaded path, or
// absent when no engine can be had.
std::optional<std::filesystem::path> download_model_with_progress(const std::string& model_size,
                                                                  const std::string& route_policy,
                                                                  const std::string& download_profile,
                                                                  const ModelLoadEventQueue& event_queue,
                                                                  const WhisperEngine* engine);

}  // namespace tindrel::recognition::internal
