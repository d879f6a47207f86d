#pragma once

// The preload of the Parakeet model: verify the pinned NeMo-Speech runtime, install it when it is
// missing. No model is loaded; each Parakeet job starts its own runtime process.

#include <filesystem>
#include <optional>

#include "recognition/model_loading.h"

namespace tindrel::recognition::internal {

WhisperRuntime preload_parakeet_job(const ModelLoadEventQueue& event_queue,
                                    const std::optional<std::filesystem::path>& model_path);

}  // namespace tindrel::recognition::internal
