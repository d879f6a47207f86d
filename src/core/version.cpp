/*
 * Builds the version text once, on the first call, and returns that same string afterwards.
 */
#include "core/version.h"

namespace tindrel::core {

const std::string& app_version() {
    static const std::string version = [] {
        std::string recorded = TINDREL_VERSION;
        return recorded.empty() ? std::string("0+unknown") : recorded;
    }();
    return version;
}

}  // namespace tindrel::core
