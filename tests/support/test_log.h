#pragma once

// The program log of a test, in a data folder of the test's own.

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tindrel::testing {

// Points TINDREL_DATA_DIR at a fresh folder and starts from a logger with no file attached, both
// for the object's lifetime; the logger is reset again at its end.
class TestLog {
public:
    TestLog();
    ~TestLog();
    TestLog(const TestLog&) = delete;
    TestLog& operator=(const TestLog&) = delete;

    const std::filesystem::path& data_dir() const { return dir_.path(); }
    // The main log file of the program.
    std::filesystem::path path() const;
    // The main log file's text, after the records written so far are flushed.
    std::string text();
    // Back to a logger with no file attached and no log file.
    void clear();

private:
    TempDir dir_;
    ScopedEnv data_dir_{"TINDREL_DATA_DIR", dir_.path().string()};
};

// How often `needle` occurs in `text`, overlapping occurrences included.
std::size_t count_of(const std::string& text, const std::string& needle);

}  // namespace tindrel::testing
