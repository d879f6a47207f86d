/*
 * Runs one sequence of reads, writes and removals against both a map-backed environment and the
 * real process environment, so that the two stay interchangeable.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/environment.h"

namespace tindrel::core {
namespace {

// The name must be unset on entry, and it is unset again on return, so the process environment is
// left without it.
void expect_set_get_unset(Environment& environment, const std::string& name) {
    EXPECT_EQ(environment.get(name), std::nullopt);
    environment.set(name, "");
    EXPECT_EQ(environment.get(name), "");  // an empty value is a value
    environment.set(name, "socks5h://proxy:1080");
    EXPECT_EQ(environment.get(name), "socks5h://proxy:1080");
    environment.unset(name);
    EXPECT_EQ(environment.get(name), std::nullopt);
    environment.unset(name);  // unsetting what is not there is harmless
    EXPECT_EQ(environment.get(name), std::nullopt);
}

TEST(Environment, MapAndProcessEnvironmentsSetGetAndUnsetAlike) {
    MapEnvironment map({{"HTTP_PROXY", "http://kept:1"}});
    expect_set_get_unset(map, "TINDREL_TEST_ENVIRONMENT_VALUE");
    EXPECT_EQ(map.get("HTTP_PROXY"), "http://kept:1");
    EXPECT_EQ(map.get("http_proxy"), std::nullopt);  // names are case-sensitive
    // The removed name must leave no entry behind, not even an empty one.
    EXPECT_EQ(map.values().size(), 1u);

    expect_set_get_unset(process_environment(), "TINDREL_TEST_ENVIRONMENT_VALUE");
    // Repeated calls must return the same object.
    EXPECT_EQ(&process_environment(), &process_environment());
}

}  // namespace
}  // namespace tindrel::core
