#pragma once

// Small file helpers the settings tests share.

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "support/files.h"

namespace tindrel::settings::test_files {

using ::tindrel::testing::names_in;
using ::tindrel::testing::read_file;
using ::tindrel::testing::write_file;

// The permission bits of the path itself (a link's own, not its target's).
inline mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace tindrel::settings::test_files
