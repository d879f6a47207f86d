#include "core/worker/worker_process.h"

#include "core/errors.h"
#include "core/worker/protocol.h"

namespace tindrel::core::worker {

namespace fs = std::filesystem;

fs::path self_executable() {
    // Resolved in the child after the fork, so it names this very program even when the file
    // was replaced or removed since it started.
    return "/proc/self/exe";
}

namespace {

std::string program_name() {
    std::error_code ec;
    fs::path target = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("tindrel") : target.string();
}

// " (how it ended)" once the worker has ended within `grace`, else empty.
std::string ended_note(ChildProcess& process, std::chrono::milliseconds grace) {
    const auto status = process.wait_for(grace);
    return status ? " (" + status->describe() + ")" : std::string();
}

}  // namespace

WorkerProcess::WorkerProcess(const WorkerOptions& options) : stop_grace_(options.stop_grace) {
    if (!is_valid_worker_kind(options.kind))
        throw std::invalid_argument("invalid worker kind: " + options.kind);
    auto [parent_end, child_end] = make_socket_pair();

    SpawnOptions spawn;
    const fs::path executable = options.executable.value_or(self_executable());
    spawn.executable = executable;
    spawn.argv = {options.executable ? executable.string() : program_name(), std::string(WORKER_FLAG),
                  options.kind, std::string(CHANNEL_FD_FLAG), std::to_string(WORKER_CHANNEL_FD)};
    spawn.stdin_mode = StreamMode::null;
    spawn.stdout_mode = StreamMode::null;
    spawn.stderr_mode = options.stderr_mode;
    spawn.set_environment = options.set_environment;
    spawn.unset_environment = options.unset_environment;
    spawn.new_process_group = true;
    spawn.parent_death_signal = options.parent_death_signal;
    spawn.pass_fds = {{child_end.get(), WORKER_CHANNEL_FD}};
    spawn.stop_grace = options.stop_grace;
    try {
        process_ = std::make_unique<ChildProcess>(spawn);
    } catch (const ChildProcessError& e) {
        throw WorkerStartError(std::string("cannot start worker process: ") + e.what());
    }
    child_end.reset();
    channel_ = std::make_unique<Channel>(std::move(parent_end), options.max_frame_bytes);

    // Handshake: the worker's first frame proves it runs the worker machinery of this protocol.
    std::optional<Message> hello;
    std::string problem;
    try {
        if (!channel_->wait_readable(options.start_timeout)) {
            problem =
                "the worker did not answer within " + std::to_string(options.start_timeout.count()) + " ms";
        } else {
            hello = channel_->receive();
            if (!hello) {
                problem = "the worker ended during its start" + ended_note(*process_, options.stop_grace);
            } else if (frame_type(*hello) != frame::HELLO ||
                       hello->value("protocol", 0) != PROTOCOL_VERSION ||
                       hello->value("pid", std::int64_t{0}) != static_cast<std::int64_t>(process_->pid())) {
                problem = "the worker sent an unexpected greeting";
            }
        }
    } catch (const ChannelError& e) {
        problem = e.what();
    } catch (const nlohmann::json::exception&) {
        // A greeting field of the wrong type.
        problem = "the worker sent an unexpected greeting";
    }
    if (!problem.empty()) {
        process_->terminate(options.stop_grace);
        throw WorkerStartError("cannot start worker process " + options.kind + ": " + problem);
    }
    hello_ = std::move(*hello);
}

WorkerProcess::~WorkerProcess() {
    try {
        stop(stop_grace_);
    } catch (...) {
        // Destructors do not throw; the child handle still kills and reaps.
    }
}

BrokenPoolError WorkerProcess::broken_pool_error(const std::string& problem) {
    return BrokenPoolError("worker process ended unexpectedly" + ended_note(*process_, stop_grace_) +
                           (problem.empty() ? std::string() : ": " + problem));
}

void WorkerProcess::send_frame(const Message& frame) {
    try {
        channel_->send(frame);
    } catch (const FrameTooLargeError&) {
        throw;  // nothing was sent: the worker still serves
    } catch (const ChannelError& e) {
        throw broken_pool_error(e.what());
    }
}

std::uint64_t WorkerProcess::submit(std::string_view job, Message args) {
    const std::uint64_t id = next_id_.fetch_add(1);
    send_frame(make_job_frame(id, job, std::move(args)));
    return id;
}

void WorkerProcess::cancel(std::uint64_t id) {
    send_frame(make_cancel_frame(id));
}

Message WorkerProcess::wait_result(std::uint64_t id, const EventHandler& on_event) {
    auto take = [](Message frame) -> Message {
        if (frame_type(frame) == frame::ERROR) rethrow_error_frame(frame);
        auto it = frame.find("value");
        return it == frame.end() ? Message() : std::move(*it);
    };
    if (auto it = finished_.find(id); it != finished_.end()) {
        Message frame = std::move(it->second);
        finished_.erase(it);
        return take(std::move(frame));
    }
    while (true) {
        std::optional<Message> frame;
        std::string problem;
        try {
            frame = channel_->receive();
        } catch (const ChannelError& e) {
            problem = e.what();
        }
        if (!frame) throw broken_pool_error(problem);
        const std::string type = frame_type(*frame);
        const std::uint64_t frame_job = frame_id(*frame);
        if (type == frame::EVENT) {
            if (frame_job == id && on_event) on_event(frame->value("event", Message()));
            continue;
        }
        if (type != frame::RESULT && type != frame::ERROR) continue;
        if (frame_job == id) return take(std::move(*frame));
        finished_[frame_job] = std::move(*frame);
    }
}

Message WorkerProcess::run(std::string_view job, Message args, const EventHandler& on_event) {
    return wait_result(submit(job, std::move(args)), on_event);
}

ExitStatus WorkerProcess::stop(std::chrono::milliseconds grace) {
    if (auto status = process_->poll()) return *status;
    try {
        channel_->send(make_shutdown_frame());
    } catch (const ChannelError&) {
        // Already gone: the wait below sees it.
    }
    channel_->close_write();
    if (auto status = process_->wait_for(grace)) return *status;
    return process_->terminate(grace);
}

ExitStatus WorkerProcess::terminate(std::chrono::milliseconds grace) {
    return process_->terminate(grace);
}

}  // namespace tindrel::core::worker
