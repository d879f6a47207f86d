#include "core/worker/worker_process.h"

#include <algorithm>

#include "core/errors.h"
#include "core/internal/deadline.h"
#include "core/logging.h"
#include "core/worker/protocol.h"
#include "core/worker_folder.h"

namespace tindrel::core::worker {

namespace fs = std::filesystem;

namespace {

// The running program's own executable file. Resolved in the child after the fork, so it names
// this very program even when the file was replaced or removed since it started.
fs::path self_executable() {
    return "/proc/self/exe";
}

// How long the reader waits, after the channel ended, for the worker's exit status to name it.
constexpr std::chrono::milliseconds STATUS_WAIT{500};

std::string program_name() {
    std::error_code ec;
    fs::path target = fs::read_symlink(self_executable(), ec);
    return ec ? std::string("tindrel") : target.string();
}

void call(const WorkerProcess::Completion& done, std::exception_ptr error, Parcel result) {
    try {
        done(std::move(error), std::move(result));
    } catch (...) {
        get_logger()->error("a worker job's completion failed: {}",
                            exception_trace(std::current_exception()));
    }
}

}  // namespace

WorkerProcess::WorkerProcess(WorkerOptions options) : options_(std::move(options)) {
    if (!is_valid_worker_kind(kind())) throw std::invalid_argument("invalid worker kind: " + kind());
    if (!options_.events) options_.events = std::make_shared<WorkerEventQueue>();
    auto [parent_end, child_end] = make_socket_pair();

    SpawnOptions spawn;
    const fs::path executable = options_.executable.value_or(self_executable());
    spawn.executable = executable;
    spawn.argv = {options_.executable ? executable.string() : program_name(), std::string(WORKER_FLAG), kind(),
                  std::string(CHANNEL_FD_FLAG), std::to_string(WORKER_CHANNEL_FD)};
    spawn.stdin_mode = StreamMode::null;
    spawn.stdout_mode = StreamMode::null;
    spawn.stderr_mode = options_.stderr_mode;
    spawn.set_environment = options_.set_environment;
    spawn.unset_environment = options_.unset_environment;
    spawn.new_process_group = true;
    spawn.parent_death_signal = options_.parent_death_signal;
    spawn.pass_fds = {{child_end.get(), WORKER_CHANNEL_FD}};
    spawn.stop_grace = options_.stop_grace;
    // The folder goes with the process handle: its last owner (this handle, or the background stop
    // once the process is reaped) removes it right after the process is gone.
    std::shared_ptr<const fs::path> folder;
    if (options_.private_temporary_folder) {
        try {
            folder = std::make_shared<const fs::path>(
                make_worker_folder(kind(), options_.temporary_folder_parent));
        } catch (const fs::filesystem_error& e) {
            throw WorkerStartError(std::string("cannot start worker process: ") + e.what());
        }
        temporary_folder_ = *folder;
        spawn.set_environment[TEMPORARY_FOLDER_ENV] = folder->string();
    }
    try {
        if (folder) {
            process_ =
                std::shared_ptr<ChildProcess>(new ChildProcess(spawn), [folder](ChildProcess* process) {
                    delete process;  // terminates and reaps it when it still runs
                    remove_worker_folder(*folder);
                });
        } else {
            process_ = std::make_shared<ChildProcess>(spawn);
        }
    } catch (const ChildProcessError& e) {
        if (folder) remove_worker_folder(*folder);
        throw WorkerStartError(std::string("cannot start worker process: ") + e.what());
    }
    pid_ = process_->pid();
    child_end.reset();
    channel_ = std::make_unique<Channel>(std::move(parent_end), options_.limits);
    try {
        channel_->send(make_limits_frame(channel_->limits()));
    } catch (const ChannelError&) {
        // A program that is gone already: the reader reports the failed start.
    }
    reader_ = std::thread(logged_thread("worker-reader", [this] { read_frames(); }));
    if (options_.wait_for_greeting) {
        try {
            wait_started();
        } catch (...) {
            abandon(std::chrono::milliseconds::zero(), options_.stop_grace);
            throw;
        }
    }
}

WorkerProcess::~WorkerProcess() {
    try {
        abandon(options_.stop_grace, options_.stop_grace);
    } catch (...) {
        // Destructors do not throw; the child handle still kills and reaps.
    }
    close_reader();
}

Message WorkerProcess::hello() const {
    std::lock_guard lock(mutex_);
    return hello_;
}

void WorkerProcess::wait_started() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return greeted_ || ended_; });
    // A worker its owner stopped while it started (a broken pool tears down every worker) did not
    // fail to start: its jobs fail as the stop's.
    if (!greeted_ && stopping_) throw BrokenPoolError("worker process " + kind() + " was stopped while it started");
    if (!greeted_) throw WorkerStartError("cannot start worker process " + kind() + ": " + start_problem_);
}

bool WorkerProcess::alive() const {
    std::lock_guard lock(mutex_);
    return !ended_;
}

std::string WorkerProcess::check_greeting() {
    // The whole greeting, not only its first byte: a worker that stalls inside it fails the start.
    const auto deadline = internal::deadline_after(options_.start_timeout);
    const std::string timeout = std::to_string(options_.start_timeout.count()) + " ms";
    if (!channel_->wait_readable(options_.start_timeout)) return "the worker did not answer within " + timeout;
    std::optional<Frame> frame;
    try {
        frame = channel_->receive(deadline);
    } catch (const ChannelTimeoutError&) {
        return "the worker did not finish its greeting within " + timeout;
    } catch (const ChannelError& e) {
        return e.what();
    }
    if (!frame) {
        const auto status = process_->wait_for(STATUS_WAIT);
        return "the worker ended during its start" +
               (status ? " (" + status->describe() + ")" : std::string());
    }
    Message& hello = frame->header;
    if (frame_type(hello) == frame::REFUSED) {
        const std::string reason = frame_text(hello, "message");
        return reason.empty() ? std::string("the worker refused to start") : reason;
    }
    if (!is_greeting_from(hello, pid_)) return "the worker sent an unexpected greeting";
    std::lock_guard lock(mutex_);
    hello_ = std::move(hello);
    greeted_ = true;
    return {};
}

void WorkerProcess::read_frames() {
    if (std::string problem = check_greeting(); !problem.empty()) {
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            start_problem_ = problem;
            stopping = stopping_;
        }
        if (stopping) {
            finish(WorkerEnd::stopped, std::make_exception_ptr(BrokenPoolError(
                                           "worker process " + kind() + " was stopped while it started")));
            return;
        }
        const WorkerStartError error("cannot start worker process " + kind() + ": " + problem);
        finish(WorkerEnd::failed_to_start, std::make_exception_ptr(error));
        return;
    }
    changed_.notify_all();
    std::string broke;
    while (true) {
        std::optional<Frame> frame;
        try {
            frame = channel_->receive();
        } catch (const ChannelError& e) {
            broke = e.what();
        }
        if (!frame) break;
        deliver(std::move(*frame));
    }
    bool stopping = false;
    {
        std::lock_guard lock(mutex_);
        stopping = stopping_;
    }
    if (stopping)
        finish(WorkerEnd::stopped, std::make_exception_ptr(
                                       BrokenPoolError("worker process " + kind() + " was stopped before the job ended")));
    else
        finish(WorkerEnd::died, ended_error(broke));
}

void WorkerProcess::deliver(Frame frame) {
    Message& header = frame.header;
    const std::string type = frame_type(header);
    const std::uint64_t id = frame_id(header);
    if (type == frame::EVENT) {
        options_.events->push(WorkerEvent{id, take_field(header, "event"), std::move(frame.payload)});
        return;
    }
    if (type != frame::RESULT && type != frame::ERROR) {
        get_logger()->warn("ignored a frame of type '{}' from worker {}", type, pid_);
        return;
    }
    Completion done;
    {
        std::lock_guard lock(mutex_);
        auto it = open_.find(id);
        if (it == open_.end()) return;
        done = std::move(it->second);
        open_.erase(it);
    }
    if (type == frame::RESULT) {
        call(done, nullptr, Parcel(take_field(header, "value"), std::move(frame.payload)));
        return;
    }
    std::exception_ptr error;
    try {
        rethrow_error_frame(header);
    } catch (...) {
        error = std::current_exception();
    }
    call(done, error, {});
}

void WorkerProcess::finish(WorkerEnd end, std::exception_ptr error) {
    std::map<std::uint64_t, Completion> open;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        end_error_ = error;
    }
    changed_.notify_all();
    // The owner first, so that it knows of the end before it hears of the failed jobs.
    if (options_.on_end) {
        try {
            options_.on_end(end, error);
        } catch (...) {
            get_logger()->error("a worker's end handler failed: {}",
                                exception_trace(std::current_exception()));
        }
    }
    {
        std::lock_guard lock(mutex_);
        open.swap(open_);
    }
    for (auto& [id, done] : open) call(done, error, {});
}

std::exception_ptr WorkerProcess::ended_error(const std::string& problem) {
    std::string note;
    if (problem.empty()) {
        if (auto status = process_->wait_for(STATUS_WAIT)) note = " (" + status->describe() + ")";
    }
    return std::make_exception_ptr(BrokenPoolError("worker process " + kind() + " ended unexpectedly" + note +
                                                   (problem.empty() ? std::string() : ": " + problem)));
}

void WorkerProcess::submit(std::uint64_t id, std::string_view job, Message args, ByteView payload,
                           Completion done) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) std::rethrow_exception(end_error_);
        if (!open_.emplace(id, std::move(done)).second)
            throw std::invalid_argument("a job with id " + std::to_string(id) + " is already open");
    }
    try {
        channel_->send(make_job_frame(id, job, std::move(args)), payload);
    } catch (const MessageRefusedError&) {
        // Nothing was sent. Unless the reader has failed the job meanwhile (then its completion
        // has run), it is still ours to withdraw.
        std::lock_guard lock(mutex_);
        if (open_.erase(id) != 0) throw;
    } catch (const ChannelError&) {
        // The worker is gone: its reader sees the end and fails the job with the reason.
    }
}

SubmittedJob WorkerProcess::submit(std::string_view job, Message args, ByteView payload) {
    auto promise = std::make_shared<std::promise<Parcel>>();
    SubmittedJob submitted{next_id_.fetch_add(1), promise->get_future()};
    submit(submitted.id, job, std::move(args), payload, [promise](std::exception_ptr error, Parcel result) {
        if (error)
            promise->set_exception(error);
        else
            promise->set_value(std::move(result));
    });
    return submitted;
}

Message WorkerProcess::run(std::string_view job, Message args, ByteView payload) {
    return submit(job, std::move(args), payload).result.get().value;
}

bool WorkerProcess::send_for_job(std::uint64_t id, const Message& frame, ByteView payload) {
    {
        std::lock_guard lock(mutex_);
        if (open_.find(id) == open_.end()) return false;
    }
    try {
        channel_->send(frame, payload);
        return true;
    } catch (const ChannelError&) {
        return false;  // the reader fails the job
    }
}

bool WorkerProcess::send_input(std::uint64_t id, Message value, ByteView payload) {
    return send_for_job(id, make_input_frame(id, std::move(value)), payload);
}

bool WorkerProcess::end_input(std::uint64_t id) {
    return send_for_job(id, make_input_end_frame(id), {});
}

void WorkerProcess::cancel(std::uint64_t id) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) std::rethrow_exception(end_error_);
    }
    send_for_job(id, make_cancel_frame(id), {});
}

void WorkerProcess::close_reader() {
    if (!reader_.joinable()) return;
    channel_->shutdown();  // a blocked receive (or the wait for the greeting) returns
    reader_.join();
}

void WorkerProcess::request_stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    try {
        channel_->send(make_shutdown_frame());
    } catch (const ChannelError&) {
        // Already gone: its reader sees the end.
    }
}

ExitStatus WorkerProcess::stop(std::chrono::milliseconds grace) {
    if (!process_) return ExitStatus{};
    request_stop();
    std::optional<ExitStatus> status = process_->wait_for(grace);
    if (!status) status = process_->terminate(grace);
    close_reader();
    return *status;
}

ExitStatus WorkerProcess::terminate(std::chrono::milliseconds grace) {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (!process_) return ExitStatus{};
    const ExitStatus status = process_->terminate(grace);
    close_reader();
    return status;
}

void WorkerProcess::abandon(std::chrono::milliseconds exit_grace, std::chrono::milliseconds terminate_grace) {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (!process_) return;
    // Handed over first, so that by the time the open jobs fail the stop is under way.
    stop_in_background(process_, exit_grace, terminate_grace);
    // The end of its channel cancels the worker's running job and ends it.
    close_reader();
    process_.reset();
}

Message run_in_fresh_worker(const WorkerOptions& options, std::string_view job, Message args) {
    WorkerProcess worker(options);
    return worker.run(job, std::move(args));
}

Message run_in_fresh_worker_within(WorkerOptions options, std::string_view job, Message args,
                                   std::chrono::milliseconds limit) {
    const auto deadline = internal::deadline_after(limit);
    // The job goes out at once and the one wait below covers the greeting too; the greeting's own
    // time-out is set past the limit, so a silent worker ends as a run over its limit, not as a
    // start that might race with it.
    options.wait_for_greeting = false;
    constexpr std::chrono::milliseconds margin = std::chrono::seconds(5);
    options.start_timeout = std::min(limit, std::chrono::milliseconds::max() - margin) + margin;
    const std::chrono::milliseconds grace = options.stop_grace;
    WorkerProcess worker(std::move(options));
    SubmittedJob submitted = worker.submit(job, std::move(args));
    if (submitted.result.wait_until(deadline) == std::future_status::ready) {
        // The worker is gone before this returns, however the job ended.
        std::optional<Message> value;
        std::exception_ptr error;
        try {
            value = submitted.result.get().value;
        } catch (...) {
            error = std::current_exception();
        }
        worker.stop(grace);
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
    worker.terminate(std::chrono::milliseconds::zero());
    throw WorkerTimeoutError("worker process " + worker.kind() + " did not answer job " + std::string(job) +
                             " within " + std::to_string(limit.count()) + " ms");
}

}  // namespace tindrel::core::worker
