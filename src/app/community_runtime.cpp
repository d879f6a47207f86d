#include "app/community_runtime.h"

#include "acquisition/community_install.h"

namespace tindrel::app {

nlohmann::ordered_json community_runtime_report(bool install) {
    // Two branches: GCC takes a conditional over the default arguments for a dangling temporary.
    if (install) return acquisition::install_community_runtime();
    return acquisition::verify_community_install();
}

}  // namespace tindrel::app
