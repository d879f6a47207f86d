#pragma once

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tindrel::testing {

// Changes the working folder of the test program for its lifetime and puts the old one back.
class ScopedWorkingFolder {
public:
    explicit ScopedWorkingFolder(const std::filesystem::path& folder);
    ~ScopedWorkingFolder();
    ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

private:
    std::filesystem::path previous_;
};

// Runs a whole test program, and every process it starts, from a fresh temporary folder, so that
// nothing written relative to the working folder can land in the checkout. Every test program
// registers it (support/entry/working_folder_entry.cpp).
class TemporaryWorkingFolder : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    std::unique_ptr<TempDir> folder_;
    std::unique_ptr<ScopedWorkingFolder> moved_;
};

}  // namespace tindrel::testing
