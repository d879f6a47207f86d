#pragma once

// Ranged downloads of one file of the loopback fake hub, with chunks of 64 KiB so that files of a
// few hundred KiB have several chunks; the back-off between passes is recorded instead of slept.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acquisition/ranged_download.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tindrel::acquisition::ranged_testing {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tindrel::testing::FakeHub;
using tindrel::testing::FakeHubFault;

inline constexpr std::int64_t CHUNK = 64 * 1024;
// Three chunks: 64 KiB, 64 KiB and 32 KiB.
inline constexpr std::int64_t THREE_CHUNKS = 2 * CHUNK + CHUNK / 2;
inline const std::string REPO = "org/model";
inline const std::string FILE_NAME = "model.bin";

// The first `size` bytes of the fake hub's generated pattern.
std::string generated(std::int64_t size);
// "bytes=FIRST-LAST" of a chunk, as the download asks for it.
std::string chunk_range_header(std::int64_t index, std::int64_t total, std::int64_t chunk_size = CHUNK);

// One progress call.
struct RangeReport {
    std::int64_t downloaded = 0;
    std::int64_t total = 0;
    std::optional<double> speed;
    std::optional<double> eta;
    int retry_count = 0;
    std::int64_t resumed_bytes = 0;
};

class RangedDownloadTest : public ::testing::Test {
protected:
    // Serves FILE_NAME with the generated pattern (or `content`) under `etag`.
    void serve(std::int64_t size, std::optional<std::string> etag,
               std::optional<std::string> content = std::nullopt);
    std::string url() const;
    // Chunk size 64 KiB, progress recorded, the back-off recorded (then between_passes runs).
    RangedDownloadOptions options();
    RangedDownloadResult download(const RangedDownloadOptions& chosen);
    RangedDownloadResult download() { return download(options()); }

    // The Range headers of chunk requests (the size probe's "bytes=0-0" left out), sorted.
    std::vector<std::string> chunk_requests() const;
    std::filesystem::path part() const { return partial_file_path(destination); }
    std::filesystem::path state() const { return partial_state_path(destination); }
    std::vector<RangeReport> reports() const;

    tindrel::testing::TestLog log;
    tindrel::testing::FakeHub hub;
    tindrel::testing::TempDir dir;
    const std::filesystem::path destination = dir / "models" / "deep" / FILE_NAME;
    std::vector<double> sleeps;
    // Runs after the n-th back-off (from 1) is recorded, before the next pass.
    std::function<void(int pause_number)> between_passes;

private:
    mutable std::mutex reports_mutex_;
    std::vector<RangeReport> reports_;
};

// A download on a thread of its own, so the test can act while it runs.
class BackgroundDownload {
public:
    explicit BackgroundDownload(std::function<RangedDownloadResult()> run);
    ~BackgroundDownload();
    // Waits for the end; rethrows what the download raised.
    RangedDownloadResult result();

private:
    std::optional<RangedDownloadResult> result_;
    std::exception_ptr error_;
    std::jthread thread_;
};

// Polls `condition` every 10 ms for up to 60 s; false when it never held.
bool eventually(const std::function<bool()>& condition);

}  // namespace tindrel::acquisition::ranged_testing
