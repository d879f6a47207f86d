#include "core/local_time.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/local_zone.h"

namespace tindrel::core {
namespace {

using tindrel::testing::LocalZone;

// 2025-03-15 07:30:59 UTC.
constexpr double MORNING = 1742023859.0;

TEST(LocalTimeText, ShowsTheLocalClockAndDropsTheFractionTowardsThePast) {
    const LocalZone zone("XYZ-3");
    EXPECT_EQ(local_time_text(MORNING, "%Y-%m-%d %H:%M:%S"), "2025-03-15 10:30:59");
    EXPECT_EQ(local_time_text(MORNING + 0.999, "%Y-%m-%d %H:%M:%S"), "2025-03-15 10:30:59");
    EXPECT_EQ(local_time_text(-0.5, "%Y-%m-%d %H:%M:%S"), "1970-01-01 02:59:59");
}

TEST(LocalTimeText, ATimeNoClockCanShowIsTheEpoch) {
    const LocalZone zone("XYZ-3");
    for (const double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity(), 1e300}) {
        EXPECT_EQ(local_time_text(bad, "%Y-%m-%d %H:%M:%S"), "1970-01-01 03:00:00") << bad;
    }
}

}  // namespace
}  // namespace tindrel::core
