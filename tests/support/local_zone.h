#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace tindrel::testing {

// Local time is the zone TZ names for the object's lifetime ("XYZ-3": three hours east of UTC,
// without a zone file). Set it before the test starts threads.
class LocalZone {
public:
    explicit LocalZone(const std::string& zone) : env_(std::in_place, "TZ", zone) { tzset(); }
    ~LocalZone() {
        env_.reset();
        tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    std::optional<ScopedEnv> env_;
};

}  // namespace tindrel::testing
