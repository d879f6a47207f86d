#pragma once

// The parent side of a worker process: the program's own executable started fresh (never a
// fork of the running program) with the worker marker, its channel, and its stop.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/child_process.h"
#include "core/errors.h"
#include "core/worker/channel.h"

namespace tindrel::core::worker {

// The worker could not be started or did not greet its parent in time.
class WorkerStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WorkerOptions {
    // Names the worker's process and its log file (see is_valid_worker_kind).
    std::string kind;
    // The program to start; by default this program itself.
    std::optional<std::filesystem::path> executable;
    std::map<std::string, std::string> set_environment;
    std::vector<std::string> unset_environment;
    int parent_death_signal = SIGKILL;
    // The worker's standard output always goes to /dev/null (it must not mix into the parent's).
    StreamMode stderr_mode = StreamMode::inherit;
    std::chrono::milliseconds start_timeout{30000};
    // Grace between the terminate and the kill when the handle is destroyed.
    std::chrono::milliseconds stop_grace{2000};
    std::size_t max_frame_bytes = DEFAULT_MAX_FRAME_BYTES;
};

// A running worker. Destruction ends the channel (the worker then ends by itself), allows
// `stop_grace` for that, then terminates and kills its process group and reaps it.
class WorkerProcess {
public:
    using EventHandler = std::function<void(const Message& event)>;

    explicit WorkerProcess(const WorkerOptions& options);
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    pid_t pid() const { return process_->pid(); }
    const Message& hello() const { return hello_; }
    Channel& channel() { return *channel_; }
    ChildProcess& process() { return *process_; }

    // Sends a job; returns its id. A worker that has ended raises BrokenPoolError; a message too
    // large for a frame raises FrameTooLargeError.
    std::uint64_t submit(std::string_view job, Message args = Message::object());
    // Asks the worker to cancel a job (cooperative: the job tests its flag between units).
    void cancel(std::uint64_t id);
    // Sends may come from any thread. Reads frames until the job ends: returns its value, hands its events to
    // `on_event`, raises its error as the same exception type. A worker that ends before answering raises
    // BrokenPoolError. Frames of other jobs are kept for their own wait. One reader at a time;
    // a service with a reader thread of its own reads channel() instead.
    Message wait_result(std::uint64_t id, const EventHandler& on_event = {});
    Message run(std::string_view job, Message args = Message::object(), const EventHandler& on_event = {});

    // Asks the worker to end after its running job and waits up to `grace`; then terminates
    // and kills it.
    ExitStatus stop(std::chrono::milliseconds grace);
    // SIGTERM to the worker's group, `grace`, then SIGKILL; reaped.
    ExitStatus terminate(std::chrono::milliseconds grace);

private:
    // Sends a frame; a worker that is gone (or already stopped) raises BrokenPoolError.
    void send_frame(const Message& frame);
    // The error for a worker that ended (or broke its channel) while it still had work.
    BrokenPoolError broken_pool_error(const std::string& problem);

    std::unique_ptr<ChildProcess> process_;
    std::unique_ptr<Channel> channel_;
    Message hello_;
    std::chrono::milliseconds stop_grace_;
    std::atomic<std::uint64_t> next_id_{1};
    std::map<std::uint64_t, Message> finished_;
};

// The running program's own executable file, as workers start it.
std::filesystem::path self_executable();

}  // namespace tindrel::core::worker
