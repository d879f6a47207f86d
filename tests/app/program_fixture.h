#pragma once

// The real program run as a child, with a fresh data directory and home and no display, from a
// temporary working folder; and the shape of its usage errors.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "support/temp_dir.h"

namespace tindrel::app {

namespace fs = std::filesystem;

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(home()); }

    fs::path data() const { return root_ / "data"; }
    fs::path home() const { return root_ / "home"; }

    // `environment` adds to (or replaces) the fresh data directory and home; a valid `stdout_fd`
    // becomes the program's standard output instead of a captured pipe. `executable` defaults to
    // the program of this build.
    core::RunResult run(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& environment = {}, int stdout_fd = -1,
                        const fs::path& executable = TINDREL_EXECUTABLE) const;

    // The check of a self-test report by its name; null when there is none.
    static nlohmann::ordered_json check_named(const nlohmann::ordered_json& report, const std::string& name);
    // The text after "tindrel: error: " on standard error, up to its line's end.
    static std::string error_line(const std::string& stderr_text);
    // Status 2, nothing printed, the usage and then the message (any message when empty).
    void expect_usage_error(const core::RunResult& result, const std::string& message) const;

    tindrel::testing::TempDir root_;
};

}  // namespace tindrel::app
