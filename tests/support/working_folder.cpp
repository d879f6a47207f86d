/*
 * Moves the process to another working folder and back, for a scope or a whole test run.
 */
#include "support/working_folder.h"

namespace tindrel::testing {

namespace fs = std::filesystem;

ScopedWorkingFolder::ScopedWorkingFolder(const fs::path& folder) : previous_(fs::current_path()) {
    fs::current_path(folder);
}

ScopedWorkingFolder::~ScopedWorkingFolder() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when the old folder is gone.
    fs::current_path(previous_, ignored);
}

void TemporaryWorkingFolder::SetUp() {
    folder_ = std::make_unique<TempDir>();
    moved_ = std::make_unique<ScopedWorkingFolder>(folder_->path());
}

void TemporaryWorkingFolder::TearDown() {
    // Leaves the temporary folder before the next line removes it.
    moved_.reset();
    folder_.reset();
}

}  // namespace tindrel::testing
