// Linked into every test program: its tests, and every program they start without a folder of
// their own (workers of the program, the test program started again), run from a fresh
// temporary folder, so nothing written relative to the working folder can land in the checkout.
#include "support/working_folder.h"

namespace {

const auto* const moved = ::testing::AddGlobalTestEnvironment(new tindrel::testing::TemporaryWorkingFolder);

}  // namespace
