/*
 * Resets the logger around a test and reads its log file back from the test's own folder.
 */
#include "support/test_log.h"

#include "core/logging.h"
#include "support/files.h"

namespace tindrel::testing {

// The members are made before this body runs, so TINDREL_DATA_DIR already names the fresh folder;
// the destructor's reset likewise runs before they go.
TestLog::TestLog() { core::testing::reset_logging(); }

TestLog::~TestLog() { core::testing::reset_logging(); }

std::filesystem::path TestLog::path() const { return dir_.path() / "logs" / "tindrel.log"; }

std::string TestLog::text() {
    core::get_logger()->flush();
    return read_file(path());
}

void TestLog::clear() {
    core::testing::reset_logging();
    std::filesystem::remove(path());
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    // Moves on by one character, not by the needle's length: "aa" is found twice in "aaa".
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

}  // namespace tindrel::testing
