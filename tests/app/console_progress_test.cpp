// The progress lines an install command prints for the person at the terminal.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/console_progress.h"

namespace tindrel::app {
namespace {

using acquisition::ModelDownloadProgress;

// Byte counts that are not given stay unset, which is different from zero: the line then has no
// numbers to show.
ModelDownloadProgress record(std::string stage, std::optional<std::int64_t> downloaded = std::nullopt,
                             std::optional<std::int64_t> total = std::nullopt) {
    ModelDownloadProgress progress;
    progress.stage = std::move(stage);
    progress.downloaded_bytes = downloaded;
    progress.total_bytes = total;
    return progress;
}

TEST(ConsoleProgress, EachStageReadsAsAPlainLine) {
    constexpr std::int64_t MB = 1024 * 1024;
    ModelDownloadProgress with_detail = record("fallback");
    with_detail.detail = "Switching to HTTP";
    // The first case is 240.1 of 700 MB, or 34.3 percent, shown as 34%. A total of 0 is treated
    // like an unknown one, so no percentage is worked out and nothing is divided by zero. A detail
    // follows the stage after a colon.
    const std::vector<std::pair<ModelDownloadProgress, std::string>> cases = {
        {record("downloading", 240 * MB + MB / 10, 700 * MB), "M: downloading 34% (240.1 of 700.0 MB)"},
        {record("downloading", 3 * MB), "M: downloading (3.0 MB)"},
        {record("downloading", 3 * MB, 0), "M: downloading (3.0 MB)"},
        {record("checking"), "M: checking"},
        {record("waiting"), "M: waiting for another installation to finish"},
        {record("cached"), "M: already downloaded"},
        {record("downloaded", 700 * MB, 700 * MB), "M: downloaded"},
        {with_detail, "M: fallback: Switching to HTTP"},
    };
    for (const auto& [progress, line] : cases) EXPECT_EQ(describe_download_progress("M", progress), line);
}

// Bytes arriving many times a second give a line a second; a new stage always gets its line.
TEST(ConsoleProgress, LinesComeAtEachStageAndAtMostOnceASecondBetween) {
    constexpr std::int64_t MB = 1024 * 1024;
    std::ostringstream out;
    double now = 100.0;
    // The clock is handed in and reads the local variable, so the test moves time forward without
    // sleeping.
    const auto callback = console_download_progress("M", out, [&] { return now; });
    callback(record("checking"));
    for (int i = 1; i <= 25; ++i) {
        now += 0.1;
        callback(record("downloading", i * MB, 25 * MB));
    }
    // The clock has not moved since the last byte record, so this line appears only if a new stage
    // is exempt from the limit.
    callback(record("downloaded", 25 * MB, 25 * MB));
    std::vector<std::string> lines;
    std::istringstream read(out.str());
    for (std::string line; std::getline(read, line);) lines.push_back(line);
    // The loop covers 2.5 seconds in steps of 0.1. Lines at about 0.1, 1.1 and 2.1 seconds, plus
    // the first and last stage, make five; the range leaves room for rounding in the added steps.
    ASSERT_GE(lines.size(), 4U);
    EXPECT_LE(lines.size(), 6U);
    EXPECT_EQ(lines.front(), "M: checking");
    // The first byte record is printed at once, as its stage is new: 1 of 25 MB is 4%.
    EXPECT_EQ(lines[1], "M: downloading 4% (1.0 of 25.0 MB)");
    EXPECT_EQ(lines.back(), "M: downloaded");
}

}  // namespace
}  // namespace tindrel::app
