/*
 * Puts a file on the fake hub, downloads it with options whose callbacks record into the fixture,
 * and hands back what the hub and the callbacks saw. The file must be on the hub before download()
 * runs; chunk_requests(), reports() and sleeps then tell how it went. The callbacks hold a pointer
 * to the fixture, so the options must not be used after it is gone. BackgroundDownload runs a
 * download on a second thread, and eventually() waits for what happens there.
 */
#include "ranged_fixture.h"

#include <algorithm>
#include <chrono>

#include "core/logging.h"

namespace tindrel::acquisition::ranged_testing {

using tindrel::testing::FakeHub;

std::string generated(std::int64_t size) { return FakeHub::generated_content(size); }

std::string chunk_range_header(std::int64_t index, std::int64_t total, std::int64_t chunk_size) {
    // Both ends are inclusive: chunk 2 of 163840 bytes in chunks of 65536 gives
    // bytes=131072-163839.
    const ChunkRange range = chunk_range(index, total, chunk_size);
    return "bytes=" + std::to_string(range.first) + "-" + std::to_string(range.last);
}

void RangedDownloadTest::serve(std::int64_t size, std::optional<std::string> etag,
                               std::optional<std::string> content) {
    hub.add_file({.repo_id = REPO,
                  .path = FILE_NAME,
                  .content = std::move(content),
                  .generated_size = size,
                  .etag = std::move(etag)});
}

std::string RangedDownloadTest::url() const {
    return hub.endpoint() + "/" + REPO + "/resolve/main/" + FILE_NAME;
}

RangedDownloadOptions RangedDownloadTest::options() {
    RangedDownloadOptions chosen;
    chosen.chunk_size = CHUNK;
    // Pieces small enough that a chunk of 64 KiB is written (and recorded) while it arrives.
    chosen.piece_bytes = 4096;
    chosen.progress = [this](std::int64_t downloaded, std::int64_t total, std::optional<double> speed,
                             std::optional<double> eta, int retry_count, std::int64_t resumed_bytes) {
        std::lock_guard lock(reports_mutex_);
        reports_.push_back({downloaded, total, speed, eta, retry_count, resumed_bytes});
    };
    chosen.sleep = [this](std::chrono::duration<double> pause) {
        // Recording first makes the first pause number 1; clearing sleeps restarts the count.
        sleeps.push_back(pause.count());
        if (between_passes) between_passes(static_cast<int>(sleeps.size()));
    };
    return chosen;
}

RangedDownloadResult RangedDownloadTest::download(const RangedDownloadOptions& chosen) {
    return resumable_http_download(url(), destination, chosen);
}

std::vector<std::string> RangedDownloadTest::chunk_requests() const {
    std::vector<std::string> ranges;
    for (const auto& request : hub.requests()) {
        if (request.range && *request.range != "bytes=0-0") ranges.push_back(*request.range);
    }
    // The order is that of text, not of offsets: bytes=131072-163839 comes before
    // bytes=65536-131071, so an expected list needs the same sort.
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

std::vector<RangeReport> RangedDownloadTest::reports() const {
    std::lock_guard lock(reports_mutex_);
    return reports_;
}

// thread_ is the last member, so result_ and error_ exist before the thread can write them and
// outlive it.
BackgroundDownload::BackgroundDownload(std::function<RangedDownloadResult()> run)
    : thread_(core::logged_thread("test-download", [this, run = std::move(run)] {
          try {
              result_ = run();
          } catch (...) {
              error_ = std::current_exception();
          }
      })) {}

BackgroundDownload::~BackgroundDownload() = default;

RangedDownloadResult BackgroundDownload::result() {
    // The thread writes both members without a lock, so the join must come before they are read; a
    // second call skips it.
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(error_);
    return *result_;
}

bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tindrel::acquisition::ranged_testing
