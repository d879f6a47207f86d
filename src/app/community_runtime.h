#pragma once

// The Community-1 diarization runtime as the command line reaches it.

#include <nlohmann/json.hpp>

namespace tindrel::app {

// Installs the runtime when `install` (answering the verification report of the installation),
// else verifies it. Installation failures raise.
nlohmann::ordered_json community_runtime_report(bool install);

}  // namespace tindrel::app
