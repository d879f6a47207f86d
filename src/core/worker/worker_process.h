#pragma once

// The parent side of a worker process: the program's own executable started fresh (never a
// fork of the running program) with the worker marker and its channel, and a client for it. A
// reader thread of the client takes every frame the worker sends: results and errors complete
// their job's future (or completion), events go onto the event queue of the worker's owner. Any
// number of threads may submit, stream input, cancel and wait on their own jobs.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/blocking_queue.h"
#include "core/child_process.h"
#include "core/errors.h"
#include "core/worker/channel.h"
#include "core/worker/job_registry.h"

namespace tindrel::core::worker {

// The worker could not be started or did not greet its parent in time.
class WorkerStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A limited run of a job in a fresh worker did not finish in time; the worker was killed.
class WorkerTimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A progress event of a job, as its owner drains it.
struct WorkerEvent {
    std::uint64_t job_id = 0;
    Message event;
    Payload payload;
};
using WorkerEventQueue = BlockingQueue<WorkerEvent>;

// How a worker's channel ended, as its owner hears of it.
enum class WorkerEnd {
    stopped,          // the parent stopped it
    failed_to_start,  // it never greeted its parent
    died,             // it ended (or broke its channel) on its own
};

struct WorkerOptions {
    // Names the worker's process and log file (see is_valid_worker_kind) and the jobs it serves.
    std::string kind;
    // The program to start; by default this program itself.
    std::optional<std::filesystem::path> executable;
    std::map<std::string, std::string> set_environment;
    std::vector<std::string> unset_environment;
    int parent_death_signal = SIGKILL;
    // The worker's standard output always goes to /dev/null (it must not mix into the parent's).
    StreamMode stderr_mode = StreamMode::inherit;
    // For the whole greeting to arrive; a worker that stalls inside it fails its start.
    std::chrono::milliseconds start_timeout{30000};
    // When the handle is dropped: time for the worker to end by itself, then again between the
    // terminate and the kill (both waited for in the background).
    std::chrono::milliseconds stop_grace{2000};
    FrameLimits limits;
    // Where the worker's events go, typically the owning service's queue; a queue of the worker's
    // own (events()) when absent.
    std::shared_ptr<WorkerEventQueue> events;
    // The constructor waits for the worker's greeting and raises WorkerStartError when it does not
    // come. Without waiting, jobs may be submitted at once; a failed start then fails them with
    // WorkerStartError.
    bool wait_for_greeting = true;
    // Called once on the reader thread when the channel has ended, just before the jobs still open
    // fail with `error` (so the owner knows of the end before it hears of those jobs).
    std::function<void(WorkerEnd end, std::exception_ptr error)> on_end;
    // Gives the worker a temporary folder of its own (core/worker_folder.h), made inside
    // `temporary_folder_parent` (this process's temporary folder when absent) and named to it as
    // TMPDIR, and removed with its contents once the worker's process has ended and been reaped,
    // however it ended: temporary audio never outlives its worker.
    bool private_temporary_folder = false;
    std::optional<std::filesystem::path> temporary_folder_parent;
};

// A submitted job: its id (for inputs and cancel) and its result to come.
struct SubmittedJob {
    std::uint64_t id = 0;
    std::future<Parcel> result;
};

// A running worker. Dropping the handle never waits: its channel is closed (so the worker cancels
// a running job and ends) and its process is stopped in the background after `stop_grace` (see
// stop_in_background in core/child_process.h).
class WorkerProcess {
public:
    // Called exactly once with the job's result, or with its error (then `result` is empty).
    using Completion = std::function<void(std::exception_ptr error, Parcel result)>;

    // Starts the worker; see WorkerOptions::wait_for_greeting. A program that cannot be started
    // raises WorkerStartError; an invalid kind std::invalid_argument.
    explicit WorkerProcess(WorkerOptions options);
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& kind() const { return options_.kind; }
    // The worker's greeting as it is now (a copy: the reader thread sets it); an empty object until
    // it has come.
    Message hello() const;
    // Waits for the greeting; raises WorkerStartError when the worker did not greet.
    void wait_started();
    // False once the channel has ended (the worker died, broke its channel or was stopped).
    bool alive() const;
    // The worker's events when the options named no queue.
    WorkerEventQueue& events() { return *options_.events; }
    // For tests that write raw frames; the reader thread owns the receiving side.
    Channel& channel() { return *channel_; }
    // The process handle until the worker is stopped or dropped.
    ChildProcess& process() { return *process_; }
    // The worker's own temporary folder; empty without one.
    const std::filesystem::path& temporary_folder() const { return temporary_folder_; }

    // Sends a job with its arguments and bytes. A worker known to have ended raises the error its
    // jobs failed with (BrokenPoolError, or WorkerStartError when it never started); one that
    // ends meanwhile fails the job with it. A message over the frame limits raises
    // MessageRefusedError (nothing is sent: the worker goes on serving).
    SubmittedJob submit(std::string_view job, Message args = Message::object(), ByteView payload = {});
    // The same with an id chosen by the caller (unique among this worker's open jobs) and a
    // completion instead of a future, called on the reader thread. Once this returns, `done` is
    // called exactly once; when it raises, never.
    void submit(std::uint64_t id, std::string_view job, Message args, ByteView payload, Completion done);
    // Starts a job and waits for its value (its bytes are dropped); raises the job's error.
    Message run(std::string_view job, Message args = Message::object(), ByteView payload = {});

    // Streams one input to an open job (see JobContext::next_input). Live audio goes in batches
    // of many frames, never one 30 ms frame per message. False when the job has already ended.
    bool send_input(std::uint64_t id, Message value, ByteView payload = {});
    // Tells an open job that no more input will come; false when it has already ended.
    bool end_input(std::uint64_t id);
    // Asks the worker to cancel a job (cooperative: the job tests its flag between units).
    void cancel(std::uint64_t id);

    // Without blocking: asks the worker to end after its running job, whose result still comes;
    // the owner hears of the end through WorkerOptions::on_end.
    void request_stop();
    // Asks the worker to end after its running job and waits up to `grace`; then terminates and
    // kills it. Blocks the caller; the handle is spent afterwards.
    ExitStatus stop(std::chrono::milliseconds grace);
    // SIGTERM to the worker's group, `grace`, then SIGKILL; reaped. Blocks the caller.
    ExitStatus terminate(std::chrono::milliseconds grace);
    // Without blocking: closes the channel (on its end the worker cancels its running job and
    // ends), fails every open job with BrokenPoolError and hands the process to the background
    // stop (`exit_grace` for its own end, then terminate, `terminate_grace`, kill).
    void abandon(std::chrono::milliseconds exit_grace, std::chrono::milliseconds terminate_grace);

private:
    void read_frames();
    // The greeting, checked; an empty text when it is right, else what was wrong.
    std::string check_greeting();
    void deliver(Frame frame);
    // Every open job failed with `error`; the end reported to the owner.
    void finish(WorkerEnd end, std::exception_ptr error);
    // Sends a frame for job `id`; false when the job is not open or the channel is gone.
    bool send_for_job(std::uint64_t id, const Message& frame, ByteView payload);
    // The error for a worker that ended (or broke its channel) while it still had work.
    std::exception_ptr ended_error(const std::string& problem);
    void close_reader();

    WorkerOptions options_;  // with its event queue always set
    std::shared_ptr<ChildProcess> process_;
    pid_t pid_ = -1;
    std::filesystem::path temporary_folder_;
    std::unique_ptr<Channel> channel_;
    std::atomic<std::uint64_t> next_id_{1};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Message hello_ = Message::object();
    bool greeted_ = false;
    bool ended_ = false;
    bool stopping_ = false;
    std::string start_problem_;
    std::exception_ptr end_error_;
    std::map<std::uint64_t, Completion> open_;
    std::thread reader_;
};

// Starts a fresh worker of `options.kind`, runs one job in it and returns its value (or raises its
// error); the worker is dropped afterwards.
Message run_in_fresh_worker(const WorkerOptions& options, std::string_view job,
                            Message args = Message::object());

// The same within `limit`, the worker's start and greeting included, for a job that may block
// without bound (a platform library that hangs, a worker that greets and never answers). Past the
// limit the worker's whole process group is killed at once and the worker reaped before this
// raises WorkerTimeoutError; a worker that fails or ends on its own raises as above. Within the
// limit the worker is stopped (`stop_grace`) before this returns or raises.
Message run_in_fresh_worker_within(WorkerOptions options, std::string_view job, Message args,
                                   std::chrono::milliseconds limit);

}  // namespace tindrel::core::worker
