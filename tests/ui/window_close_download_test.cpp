// Closing the window while its download service fetches a model from the loopback hub over a slow
// link: the close ends the download's worker process, and the partial file with its state stays,
// so the next download of the same file resumes instead of starting over.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>

#include "acquisition/download_service.h"
#include "acquisition/ranged_download.h"
#include "core/digest.h"
#include "ui/processing/model_load_controller.h"
#include "support/fake_hub.h"
#include "support/processes.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A whole number of default-size chunks, so at that size no chunk is shorter and recorded_bytes()
// can count finished ones in full.
constexpr std::int64_t FILE_SIZE = 4 * acquisition::DEFAULT_CHUNK_SIZE;

// Bytes the partial state records as received: finished chunks and the started ones.
std::int64_t recorded_bytes(const acquisition::PartialState& state) {
    // Two finished chunks of 100 bytes and a started one with 30 written give 230. The cast makes
    // the multiplication 64-bit.
    std::int64_t bytes = static_cast<std::int64_t>(state.completed.size()) * state.chunk_size;
    for (const auto& [chunk, written] : state.partial_chunks) bytes += written;
    return bytes;
}

class WindowCloseDownload : public WindowTest {
protected:
    WindowCloseDownload() {
        tindrel::testing::FakeHubFile file;
        file.repo_id = "tester/tiny";
        file.path = "model.bin";
        file.generated_size = FILE_SIZE;
        // The etag is the digest of the same generated content, which the finished file is
        // compared with at the end.
        file.etag = tindrel::testing::FakeHub::generated_sha256_hex(FILE_SIZE);
        hub_.add_file(file);
    }

    // Both downloads use this same request. The destination must match, because the partial state
    // is looked up by the target file's path.
    acquisition::ModelDownloadRequest request() const {
        acquisition::ModelDownloadRequest request;
        request.job_id = "closing";
        request.model_kind = "stt:tiny";
        request.repo_id = "tester/tiny";
        request.destination = (data_dir() / "models").string();
        request.filenames = {"model.bin"};
        request.endpoint = hub_.endpoint();
        request.route_policy = "direct";
        request.profile = "stable";
        return request;
    }

    tindrel::testing::FakeHub hub_;
};

TEST_F(WindowCloseDownload, CloseMidDownloadEndsTheWorkerAndKeepsThePartialFileForAResume) {
    // About 3 MB/s: the close lands long before the end.
    tindrel::testing::FakeHubFault slow;
    slow.piece_delay = std::chrono::milliseconds(20);
    hub_.set_fault("tester/tiny", "model.bin", slow);
    const fs::path destination = fs::path(request().destination) / "model.bin";

    const auto window = build_window();
    show_at(*window, 1100, 700);
    // Refers to the window's own service, so it is usable only while the window object lives;
    // close() leaves that object in place.
    acquisition::ModelDownloadService& service = window->model_load_controller().model_download_service();
    service.start(request());
    // Taken before the close, so the process can still be checked once the service has let go of
    // it.
    const pid_t worker = service.worker_pid().value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (true) {
        const auto state = acquisition::load_partial_state(destination);
        // The state may not exist yet on early passes. Waiting for 1 MiB ensures there is
        // something to resume.
        if (state && recorded_bytes(*state) >= 1024 * 1024) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the download recorded no progress";
        // Ends the wait at once if the worker dies or finishes early, not after the full two
        // minutes.
        ASSERT_FALSE(tindrel::testing::process_gone(worker)) << "the worker ended before the close";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    EXPECT_TRUE(window->close());
    // Checked without waiting, so the worker must be gone by the time close() returns.
    EXPECT_TRUE(tindrel::testing::process_gone(worker)) << "the close left the download worker running";
    EXPECT_FALSE(service.busy());
    EXPECT_THAT(log_text(), Not(HasSubstr("failed during window teardown")));

    ASSERT_TRUE(fs::exists(acquisition::partial_file_path(destination)));
    // Read again after the worker has ended, since it may have recorded more since the loop's last
    // look.
    const auto kept = acquisition::load_partial_state(destination);
    ASSERT_TRUE(kept.has_value());
    const std::int64_t kept_bytes = recorded_bytes(*kept);
    ASSERT_GE(kept_bytes, 1024 * 1024);
    ASSERT_LT(kept_bytes, FILE_SIZE) << "the download finished before the close";
    // The final name must not appear for an incomplete file; until then the data lives under the
    // partial path.
    EXPECT_FALSE(fs::exists(destination));

    // The next download of the file goes on from what the closed one kept.
    hub_.clear_fault("tester/tiny", "model.bin");
    // The hub's counter runs across both downloads, so the second one is measured as a difference.
    const std::int64_t sent_before = hub_.bytes_sent();
    // A separate service with no memory of the first download, so the resume has to come from the
    // files on disk.
    acquisition::ModelDownloadService next;
    next.start(request());
    std::vector<acquisition::DownloadEvent> events;
    const auto finish_by = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (next.busy() && std::chrono::steady_clock::now() < finish_by) {
        for (auto& event : next.poll_events()) events.push_back(std::move(event));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(events.empty());
    // The outcome must be the last event. get_if gives null for the other type, so a failure's
    // message can be shown when no result came.
    const auto* result = std::get_if<acquisition::ModelDownloadResult>(&events.back());
    const auto* failure = std::get_if<acquisition::DownloadFailure>(&events.back());
    ASSERT_NE(result, nullptr) << (failure ? failure->message : "no result");
    EXPECT_TRUE(result->resumed);
    // Allows one chunk of repeated data: with two of four chunks kept, at most three chunks' worth
    // may be sent.
    EXPECT_LE(hub_.bytes_sent() - sent_before, FILE_SIZE - kept_bytes + acquisition::DEFAULT_CHUNK_SIZE);
    // The digest covers the whole file, so it also shows that the kept and newly fetched parts fit
    // together.
    EXPECT_EQ(core::sha256_file_hex(destination), tindrel::testing::FakeHub::generated_sha256_hex(FILE_SIZE));
}

}  // namespace
}  // namespace tindrel::ui::testing
