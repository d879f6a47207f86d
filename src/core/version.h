#pragma once

#include <string>

namespace tindrel::core {

// The version recorded when the package was built; "0+unknown" for a run from a source tree.
const std::string& app_version();

}  // namespace tindrel::core
