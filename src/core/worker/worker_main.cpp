#include "core/worker/worker_main.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/child_process.h"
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

// After a SIGTERM the worker ends as when its parent closes the channel: the running job is
// cancelled, jobs not yet started are answered as cancelled, the job unwinds (removing its
// temporary files) and the process ends. A job that does not come to an end within this time (a
// recogniser that cannot be interrupted) is not waited for: the process ends at once.
constexpr std::chrono::milliseconds TERMINATE_GRACE{2000};
// How long a worker that ends waits for the programs it started (a nested pool's workers) to be
// stopped and reaped, so their own temporary folders go with them.
constexpr std::chrono::milliseconds CHILDREN_STOP_WAIT{3000};

// Written by the SIGTERM handler, read by the watch thread: the only async-signal-safe way out.
int terminate_descriptor = -1;

extern "C" void on_terminate_signal(int) {
    const int saved = errno;
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(terminate_descriptor, &one, sizeof one);
    (void)ignored;
    errno = saved;
}

struct PendingJob {
    std::uint64_t id = 0;
    std::string name;
    Message args = Message::object();
    std::shared_ptr<JobContext> context;
};

// The worker's loop: a reader thread takes frames off the channel (so a cancel or an input
// reaches a running job), the main thread runs the jobs one at a time.
class WorkerLoop {
public:
    WorkerLoop(Channel& channel, const JobRegistry& registry) : channel_(channel), registry_(registry) {}

    int run() {
        std::thread reader(logged_thread("worker-reader", [this] { read_frames(); }));
        UniqueFd loop_done(::eventfd(0, EFD_CLOEXEC));
        std::thread watcher;
        if (terminate_descriptor >= 0 && loop_done) {
            watcher = std::thread(
                logged_thread("worker-terminate", [this, done = loop_done.get()] { watch_terminate(done); }));
        }
        try {
            run_jobs();
        } catch (...) {
            worker_log()->critical("worker job loop failed: {}", classify_current_exception().message);
            broken_ = true;
        }
        channel_.shutdown();  // wakes the reader if it still waits
        reader.join();
        if (watcher.joinable()) {
            const std::uint64_t one = 1;
            ssize_t ignored = ::write(loop_done.get(), &one, sizeof one);
            (void)ignored;
            watcher.join();
        }
        return broken_ ? 1 : 0;
    }

private:
    // Waits for a SIGTERM (or the loop's own end). A SIGTERM ends the worker as the channel's end
    // does; when the loop has not ended TERMINATE_GRACE later, the process ends at once.
    void watch_terminate(int loop_done) {
        pollfd watched[2] = {{terminate_descriptor, POLLIN, 0}, {loop_done, POLLIN, 0}};
        while (::poll(watched, 2, -1) < 0 && errno == EINTR) {
        }
        if ((watched[1].revents & POLLIN) != 0 || (watched[0].revents & POLLIN) == 0) return;
        worker_log()->info("worker received SIGTERM; its running job is cancelled and it ends");
        // The channel goes first: the parent hears of the worker's end, never of a job cancelled
        // on its own.
        channel_.shutdown();
        end(true);
        pollfd done{loop_done, POLLIN, 0};
        int ready = 0;
        while ((ready = ::poll(&done, 1, static_cast<int>(TERMINATE_GRACE.count()))) < 0 && errno == EINTR) {
        }
        if (ready > 0) return;
        worker_log()->warn("worker job did not end within {} ms of SIGTERM; the worker ends now",
                           TERMINATE_GRACE.count());
        worker_log()->flush();
        ::_exit(128 + SIGTERM);
    }

    void read_frames() {
        try {
            while (true) {
                std::optional<Frame> frame;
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
                handle(std::move(*frame));
            }
        } catch (...) {
            worker_log()->critical("worker reader failed: {}", classify_current_exception().message);
            broken_ = true;
            end(true);
        }
    }

    // One frame of the parent.
    void handle(Frame frame) {
        Message& header = frame.header;
        const std::string type = frame_type(header);
        const std::uint64_t id = frame_id(header);
        if (type == frame::JOB) {
            PendingJob job;
            job.id = id;
            job.name = frame_text(header, "job");
            if (Message args = take_field(header, "args"); !args.is_null()) job.args = std::move(args);
            auto send_event = [this, id](Message event, ByteView bytes) {
                channel_.send(make_event_frame(id, std::move(event)), bytes);
            };
            job.context = std::make_shared<JobContext>(id, std::move(frame.payload), std::move(send_event));
            std::lock_guard lock(mutex_);
            live_[id] = job.context;
            queue_.push_back(std::move(job));
            changed_.notify_all();
        } else if (type == frame::INPUT || type == frame::INPUT_END || type == frame::CANCEL) {
            std::shared_ptr<JobContext> context;
            {
                std::lock_guard lock(mutex_);
                if (auto it = live_.find(id); it != live_.end()) context = it->second;
            }
            if (!context) {
                worker_log()->debug("worker ignored a {} frame of job {}, which is not here", type, id);
            } else if (type == frame::INPUT) {
                context->add_input(take_field(header, "value"), std::move(frame.payload));
            } else if (type == frame::INPUT_END) {
                context->end_input();
            } else {
                context->cancel();
            }
        } else if (type == frame::LIMITS) {
            if (auto limits = frame_limits(header))
                channel_.set_limits(*limits);
            else
                worker_log()->warn("worker ignored limits it cannot use");
        } else if (type == frame::SHUTDOWN) {
            // Inputs and a cancel for the running job may still come; the channel's end or the
            // job loop's own end stops the reading.
            end(false);
        } else {
            worker_log()->warn("worker ignored a frame of unknown type '{}'", type);
        }
    }

    // No more jobs: a shutdown lets the running job finish, the end of the channel cancels it.
    void end(bool cancel_running) {
        std::lock_guard lock(mutex_);
        ended_ = true;
        if (cancel_running && current_) current_->cancel();
        changed_.notify_all();
    }

    void run_jobs() {
        while (true) {
            PendingJob job;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return ended_ || !queue_.empty(); });
                if (ended_) break;
                job = std::move(queue_.front());
                queue_.pop_front();
                current_ = job.context;
            }
            Parcel reply = run_one(job);
            {
                std::lock_guard lock(mutex_);
                current_.reset();
                live_.erase(job.id);
            }
            if (!answer(job, std::move(reply))) return;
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

    // The job's result frame, or its error frame in `reply.value` (then without bytes).
    Parcel run_one(const PendingJob& job) {
        try {
            if (job.context->cancelled()) throw CancelledError();
            const JobFunction* function = registry_.find(job.name);
            if (function == nullptr) throw std::invalid_argument("unknown worker job: " + job.name);
            worker_log()->info("worker job started job_id={} job={}", job.id, job.name);
            Parcel result = (*function)(job.args, *job.context);
            worker_log()->info("worker job finished job_id={} job={}", job.id, job.name);
            return Parcel(make_result_frame(job.id, std::move(result.value)), std::move(result.payload));
        } catch (...) {
            return Parcel(failure_frame(job, classify_current_exception()));
        }
    }

    Message failure_frame(const PendingJob& job, const ClassifiedError& error) {
        if (error.kind == ErrorKind::cancelled)
            worker_log()->info("worker job cancelled job_id={} job={}", job.id, job.name);
        else
            worker_log()->error("worker job failed job_id={} job={} kind={}: {}", job.id, job.name,
                                error_kind_tag(error.kind), error.message);
        return make_error_frame(job.id, error);
    }

    // Sends the reply; a result the parent would not accept fails this job alone. False when the
    // channel is gone.
    bool answer(const PendingJob& job, Parcel reply) {
        try {
            try {
                channel_.send(reply.value, reply.payload);
            } catch (const MessageRefusedError& e) {
                const ClassifiedError error{
                    ErrorKind::runtime, std::string("cannot send the result of ") + job.name + ": " + e.what()};
                channel_.send(failure_frame(job, error));
            }
            return true;
        } catch (const ChannelError& e) {
            worker_log()->warn("worker could not answer job {}: {}", job.id, e.what());
            return false;
        }
    }

    Channel& channel_;
    const JobRegistry& registry_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<PendingJob> queue_;
    // Jobs queued or running, for the frames that name them.
    std::map<std::uint64_t, std::shared_ptr<JobContext>> live_;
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

int run_worker(int argc, char** argv, const WorkerKindRegistry& kinds) {
    if (!is_worker_invocation(argc, argv)) return 2;
    const std::string kind = argv[2];
    const int fd = *parse_fd(argv[4]);
    // The channel is this process's alone: programs it starts do not inherit it.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Writes to vanished readers report EPIPE instead of ending the worker.
    std::signal(SIGPIPE, SIG_IGN);

    mark_worker_process(kind);
    Channel channel{UniqueFd(fd)};
    const JobRegistry* registry = kinds.find(kind);
    if (registry == nullptr) {
        worker_log()->error("worker refused to start: unknown worker kind {}", kind);
        try {
            channel.send(make_refused_frame("unknown worker kind: " + kind));
        } catch (const ChannelError&) {
        }
        return 2;
    }
    worker_log()->info("worker started kind={} pid={} version={}", kind, ::getpid(), app_version());

    try {
        channel.send(make_hello_frame(::getpid(), kind, app_version()));
    } catch (const ChannelError& e) {
        worker_log()->error("worker could not greet its parent: {}", e.what());
        return 1;
    }
    // A SIGTERM ends the worker cleanly instead of at once (the default), so its jobs unwind.
    UniqueFd terminate_events(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (terminate_events) {
        terminate_descriptor = terminate_events.get();
        struct sigaction action {};
        action.sa_handler = on_terminate_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
    }
    int status = 1;
    try {
        status = WorkerLoop(channel, *registry).run();
    } catch (...) {
        // The loop itself could not run (no thread for the reader, no memory).
        worker_log()->critical("worker could not run its jobs: {}",
                               exception_trace(std::current_exception()));
    }
    // The programs it started (a nested pool's workers) are reaped before it ends, so their
    // temporary folders go with them.
    if (!wait_for_background_stops(CHILDREN_STOP_WAIT))
        worker_log()->warn("worker ended while programs it started were still being stopped");
    if (terminate_events) {
        std::signal(SIGTERM, SIG_DFL);  // the descriptor goes now
        terminate_descriptor = -1;
    }
    worker_log()->info("worker ended kind={} pid={} status={}", kind, ::getpid(), status);
    worker_log()->flush();
    return status;
}

}  // namespace tindrel::core::worker
