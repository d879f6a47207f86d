#include "app/community_runtime.h"

#include "acquisition/community_install.h"

namespace tindrel::app {

nlohmann::ordered_json community_runtime_report(bool install) {
    return install ? acquisition::install_community_runtime() : acquisition::verify_community_install();
}

}  // namespace tindrel::app
