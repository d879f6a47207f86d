#include <gtest/gtest.h>

#include "core/paths.h"

namespace tindrel::core {
namespace {

TEST(DataDir, OverrideWinsAndIsMadeAbsolute) {
    DataDirInputs in;
    in.environment = {{"TINDREL_DATA_DIR", "rel/data"}};
    in.home = "/home/u";
    in.current_dir = "/work";
    EXPECT_EQ(data_dir_for(in), std::filesystem::path("/work/rel/data"));
}

}  // namespace
}  // namespace tindrel::core
