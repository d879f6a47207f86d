#include "core/worker/worker_main.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <deque>
#include <set>
#include <string>
#include <thread>

#include "core/errors.h"
#include "core/logging.h"
#include "core/version.h"
#include "core/worker/protocol.h"

namespace tindrel::core::worker {

namespace {

std::optional<int> parse_fd(std::string_view text) {
    int value = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 3) return std::nullopt;
    return value;
}

bool is_stream_socket(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    int type = 0;
    socklen_t length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

// The program logger, or one that drops records when the log file cannot be opened: a worker
// whose log is unwritable still serves its parent.
std::shared_ptr<spdlog::logger> worker_log() {
    try {
        return get_logger();
    } catch (const std::exception&) {
        static auto dropped = std::make_shared<spdlog::logger>("tindrel-dropped");
        return dropped;
    }
}

struct PendingJob {
    std::uint64_t id = 0;
    std::string name;
    Message args = Message::object();
};

// The worker's loop: a reader thread takes frames off the channel (so a cancel reaches a running
// job), the main thread runs the jobs.
class WorkerLoop {
public:
    WorkerLoop(Channel& channel, const JobRegistry& registry) : channel_(channel), registry_(registry) {}

    int run() {
        std::thread reader(logged_thread("worker-reader", [this] { read_frames(); }));
        try {
            run_jobs();
        } catch (...) {
            worker_log()->critical("worker job loop failed: {}", classify_current_exception().message);
            broken_ = true;
        }
        channel_.shutdown();  // wakes the reader if it still waits
        reader.join();
        return broken_ ? 1 : 0;
    }

private:
    void read_frames() {
        try {
            while (true) {
                std::optional<Message> frame;
                try {
                    frame = channel_.receive();
                } catch (const ChannelError& e) {
                    worker_log()->error("worker channel broke: {}", e.what());
                    broken_ = true;
                }
                if (!frame) {
                    end(true);
                    return;
                }
                const std::string type = frame_type(*frame);
                if (type == frame::JOB) {
                    PendingJob job;
                    job.id = frame_id(*frame);
                    if (auto it = frame->find("job"); it != frame->end() && it->is_string())
                        job.name = it->get<std::string>();
                    if (auto it = frame->find("args"); it != frame->end() && !it->is_null()) {
                        job.args = std::move(*it);
                    }
                    std::lock_guard lock(mutex_);
                    queue_.push_back(std::move(job));
                    changed_.notify_all();
                } else if (type == frame::CANCEL) {
                    const std::uint64_t id = frame_id(*frame);
                    std::lock_guard lock(mutex_);
                    if (current_ && current_->job_id() == id)
                        current_->cancel();
                    else
                        cancelled_early_.insert(id);
                } else if (type == frame::SHUTDOWN) {
                    end(false);
                    return;
                } else {
                    worker_log()->warn("worker ignored a frame of unknown type '{}'", type);
                }
            }
        } catch (...) {
            worker_log()->critical("worker reader failed: {}", classify_current_exception().message);
            broken_ = true;
            end(true);
        }
    }

    // No more frames: a shutdown lets the running job finish, the end of the channel cancels it.
    void end(bool cancel_running) {
        std::lock_guard lock(mutex_);
        ended_ = true;
        if (cancel_running && current_) current_->cancel();
        changed_.notify_all();
    }

    void run_jobs() {
        while (true) {
            PendingJob job;
            std::shared_ptr<JobContext> context;
            bool cancelled_before_start = false;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return ended_ || !queue_.empty(); });
                if (ended_) break;
                job = std::move(queue_.front());
                queue_.pop_front();
                const std::uint64_t id = job.id;
                context = std::make_shared<JobContext>(
                    id, [this, id](Message event) { channel_.send(make_event_frame(id, std::move(event))); });
                cancelled_before_start = cancelled_early_.erase(id) > 0;
                current_ = context;
            }
            Message reply = run_one(job, *context, cancelled_before_start);
            {
                std::lock_guard lock(mutex_);
                current_.reset();
            }
            try {
                channel_.send(reply);
            } catch (const ChannelError& e) {
                worker_log()->warn("worker could not answer job {}: {}", job.id, e.what());
                return;
            }
        }
        // Jobs that never started are answered as cancelled, as far as the parent still listens.
        std::deque<PendingJob> left;
        {
            std::lock_guard lock(mutex_);
            left.swap(queue_);
        }
        for (const auto& job : left) {
            try {
                channel_.send(make_error_frame(job.id, {ErrorKind::cancelled, "cancelled"}));
            } catch (const ChannelError&) {
                return;
            }
        }
    }

    Message run_one(const PendingJob& job, JobContext& context, bool cancelled_before_start) {
        try {
            if (cancelled_before_start) throw CancelledError();
            const JobFunction* function = registry_.find(job.name);
            if (function == nullptr) throw std::invalid_argument("unknown worker job: " + job.name);
            worker_log()->info("worker job started job_id={} job={}", job.id, job.name);
            Message value = (*function)(job.args, context);
            worker_log()->info("worker job finished job_id={} job={}", job.id, job.name);
            return make_result_frame(job.id, std::move(value));
        } catch (...) {
            ClassifiedError error = classify_current_exception();
            if (error.kind == ErrorKind::cancelled)
                worker_log()->info("worker job cancelled job_id={} job={}", job.id, job.name);
            else
                worker_log()->error("worker job failed job_id={} job={} kind={}: {}", job.id, job.name,
                                    error_kind_tag(error.kind), error.message);
            return make_error_frame(job.id, error);
        }
    }

    Channel& channel_;
    const JobRegistry& registry_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<PendingJob> queue_;
    std::set<std::uint64_t> cancelled_early_;
    std::shared_ptr<JobContext> current_;
    bool ended_ = false;
    std::atomic<bool> broken_{false};
};

}  // namespace

bool is_worker_invocation(int argc, char** argv) {
    if (argc != 5 || argv == nullptr) return false;
    if (argv[1] != WORKER_FLAG || !is_valid_worker_kind(argv[2]) || argv[3] != CHANNEL_FD_FLAG) return false;
    auto fd = parse_fd(argv[4]);
    return fd && is_stream_socket(*fd);
}

int run_worker(int argc, char** argv, const JobRegistry& registry) {
    if (!is_worker_invocation(argc, argv)) return 2;
    const std::string kind = argv[2];
    const int fd = *parse_fd(argv[4]);
    // The channel is this process's alone: programs it starts do not inherit it.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Writes to vanished readers report EPIPE instead of ending the worker.
    std::signal(SIGPIPE, SIG_IGN);

    mark_worker_process(kind);
    worker_log()->info("worker started kind={} pid={} version={}", kind, ::getpid(), app_version());

    Channel channel{UniqueFd(fd)};
    Message hello = Message::object();
    hello["type"] = frame::HELLO;
    hello["protocol"] = PROTOCOL_VERSION;
    hello["pid"] = static_cast<std::int64_t>(::getpid());
    hello["kind"] = kind;
    hello["version"] = app_version();
    try {
        channel.send(hello);
    } catch (const ChannelError& e) {
        worker_log()->error("worker could not greet its parent: {}", e.what());
        return 1;
    }
    int status = 1;
    try {
        status = WorkerLoop(channel, registry).run();
    } catch (...) {
        // The loop itself could not run (no thread for the reader, no memory).
        worker_log()->critical("worker could not run its jobs: {}", exception_trace(std::current_exception()));
    }
    worker_log()->info("worker ended kind={} pid={} status={}", kind, ::getpid(), status);
    worker_log()->flush();
    return status;
}

}  // namespace tindrel::core::worker
