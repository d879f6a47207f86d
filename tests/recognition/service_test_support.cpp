/*
 * Gives the service tests their shared steps: start a service on scripted workers, wait for its
 * events, let waiting jobs go and check that the workers have stopped. Waiting is done by polling
 * the service's event queue under a deadline, so a stuck job becomes a test failure instead of a
 * hang.
 */
#include "service_test_support.h"

#include <fstream>
#include <thread>

namespace tindrel::recognition::testing {

namespace fs = std::filesystem;

// Background stops may outlast the test body, so they get up to 30 seconds here.
void ServiceTest::TearDown() {
    EXPECT_TRUE(core::wait_for_background_stops(std::chrono::seconds(30))) << "a worker outlived its test";
}

std::unique_ptr<TranscriptionService> ServiceTest::scripted_service(TranscriptionServiceSettings settings) {
    return std::make_unique<TranscriptionService>(std::move(settings),
                                                  TranscriptionWorkerOptions{.kind = SCRIPTED_WORKER_KIND});
}

// A waiting script looks only for the file's existence; the content is not read.
void ServiceTest::release(const fs::path& path) {
    std::ofstream(path) << "go\n";
}

// The predicate gets all events gathered so far and is asked once before the first drain. On
// timeout the failure is recorded and the partial list is returned, so callers must check its size
// before indexing.
std::vector<RecognitionEvent> drain_until(TranscriptionService& service,
                                          const std::function<bool(const std::vector<RecognitionEvent>&)>& done) {
    std::vector<RecognitionEvent> events;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done(events)) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the service's jobs did not get there; " << events.size() << " events so far";
            break;
        }
        for (RecognitionEvent& event : service.drain_events()) events.push_back(std::move(event));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return events;
}

std::vector<int> wait_until_running(TranscriptionService& service, std::size_t count) {
    std::vector<int> pids;
    drain_until(service, [&](const std::vector<RecognitionEvent>& events) {
        // Each call sees the full list again, so without clearing, earlier ids would be counted
        // twice. The drained events are dropped, and later drains won't return them.
        pids.clear();
        for (const RecognitionEvent& event : events)
            if (const int pid = reported_pid(event)) pids.push_back(pid);
        return pids.size() >= count;
    });
    return pids;
}

core::AudioBatch small_batch(core::Source source, core::PcmBytes pcm) {
    return core::AudioBatch{.source = source,
                            .started_at = 100.0,
                            .ended_at = 101.5,
                            .sample_rate = 16000,
                            .pcm_bytes = std::move(pcm),
                            .device_name = "call"};
}

core::SpeakerTurn small_turn(core::PcmBytes pcm) {
    return core::SpeakerTurn{.source = core::Source::remote,
                             .started_at = 100.0,
                             .ended_at = 100.5,
                             .sample_rate = 16000,
                             .pcm_bytes = std::move(pcm),
                             .local_cluster_id = 1};
}

// Linux lists one entry per thread there, the calling thread included.
std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

}  // namespace tindrel::recognition::testing
