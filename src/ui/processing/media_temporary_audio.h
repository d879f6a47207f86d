#pragma once

// The extracted WAV files of an import, deleted once nobody needs them.

#include <optional>
#include <string>

namespace tindrel::ui {

// Deletes the file when a path is given; an already missing file counts as deleted, any other
// failure is logged.
void remove_temporary_audio_path(const std::optional<std::string>& path);

}  // namespace tindrel::ui
