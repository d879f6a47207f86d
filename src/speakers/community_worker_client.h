#pragma once

// The client of one runtime's diarization worker: starts the worker process on first use, waits
// for its ready line, sends one request at a time and reads the reply, and stops the worker after
// any failed request (a dead worker is replaced by the next request).

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "speakers/community_client.h"

namespace tindrel::core {
class ChildProcess;
}

namespace tindrel::speakers {

namespace internal {
class LineQueue;
}

class CommunityWorkerClient {
public:
    // `timeout_seconds` bounds the wait for the ready line and for each reply.
    explicit CommunityWorkerClient(CommunityRuntime runtime,
                                   double timeout_seconds = COMMUNITY_REQUEST_TIMEOUT_SECONDS);
    ~CommunityWorkerClient();
    CommunityWorkerClient(const CommunityWorkerClient&) = delete;
    CommunityWorkerClient& operator=(const CommunityWorkerClient&) = delete;

    const CommunityRuntime& runtime() const { return runtime_; }
    CommunityDiarizationResult diarize(const std::filesystem::path& audio_path);
    // Asks the worker to exit (then terminates, then kills it); takes no client lock.
    void close();
    // The running worker's process id, or absent.
    std::optional<int> worker_pid();

private:
    void ensure_started();
    nlohmann::json read_payload();

    CommunityRuntime runtime_;
    double timeout_seconds_;
    std::mutex mutex_;  // one start or request at a time
    std::mutex process_mutex_;  // guards the process and reader handles, also for close()
    std::shared_ptr<core::ChildProcess> process_;
    std::shared_ptr<internal::LineQueue> lines_;
    std::thread reader_;
    long long last_request_id_ = 0;
};

}  // namespace tindrel::speakers
