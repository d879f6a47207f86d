#include "app/community_runtime.h"

#include <stdexcept>

namespace tindrel::app {

nlohmann::ordered_json community_runtime_report(bool /*install*/) {
    throw std::runtime_error("The Community-1 diarization runtime is not part of this build.");
}

}  // namespace tindrel::app
