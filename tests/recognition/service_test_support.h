#pragma once

// What the transcription service tests share: services over this test program's workers, bounded
// waits for the events of their jobs, and small audio records.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/child_process.h"
#include "core/records.h"
#include "recognition/transcription_service.h"
#include "service_scripted_jobs.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tindrel::recognition::testing {

// Workers log into the test's own data folder; every worker a test started is gone at its end.
class ServiceTest : public ::testing::Test {
protected:
    void TearDown() override;

    // A service whose workers run the scripted jobs.
    std::unique_ptr<TranscriptionService> scripted_service(TranscriptionServiceSettings settings = {});

    // A file name in the test's folder that does not exist yet (a script's release file).
    std::filesystem::path fresh_path(const std::string& name) const { return files_ / name; }
    // Creates the file, releasing the "wait" jobs that name it.
    static void release(const std::filesystem::path& path);

    tindrel::testing::TestLog log_;
    tindrel::testing::TempDir files_;
};

// Drains the service as the window does until `done` holds for everything drained so far
// (bounded: a service that never gets there fails the test instead of hanging it).
std::vector<RecognitionEvent> drain_until(TranscriptionService& service,
                                          const std::function<bool(const std::vector<RecognitionEvent>&)>& done);

// Drains until `count` scripted jobs report that they run; their process ids.
std::vector<int> wait_until_running(TranscriptionService& service, std::size_t count = 1);

// The text of the error that the future's job ended with, or "<no error>".
template <typename T>
std::string future_error_text(const TranscriptionFuture<T>& future) {
    try {
        future.get();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no error>";
}

// A short batch and a turn with their own PCM.
core::AudioBatch small_batch(core::Source source = core::Source::self, core::PcmBytes pcm = {1, 2, 3, 4, 5, 6});
core::SpeakerTurn small_turn(core::PcmBytes pcm);

// The threads of this process now.
std::size_t thread_count();

}  // namespace tindrel::recognition::testing
