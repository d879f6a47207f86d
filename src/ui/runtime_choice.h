#pragma once

// The recognition runtime the window shows and uses for a model: the fixed Parakeet descriptor
// for a NeMo-Speech model, else the runtime resolved for the device settings.

#include <string_view>

#include "recognition/runtime.h"
#include "settings/settings_records.h"

namespace tindrel::ui {

recognition::WhisperRuntime runtime_for_settings(std::string_view model,
                                                 const settings::TranscriptionSettings& settings);

}  // namespace tindrel::ui
