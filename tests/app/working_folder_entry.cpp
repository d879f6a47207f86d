// Every test of this program, and every program it starts without a folder of its own, runs
// from a fresh temporary folder.
#include "support/working_folder.h"

namespace {

const auto* const moved = ::testing::AddGlobalTestEnvironment(new tindrel::testing::TemporaryWorkingFolder);

}  // namespace
