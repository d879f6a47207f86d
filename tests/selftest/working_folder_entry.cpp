// Every test of this program, and every worker the self-test starts from it, runs from a fresh
// temporary folder.
#include "support/working_folder.h"

namespace {

const auto* const moved = ::testing::AddGlobalTestEnvironment(new tindrel::testing::TemporaryWorkingFolder);

}  // namespace
