#include "core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include "core/internal/deadline.h"
#include "core/internal/process_keeper.h"

extern char** environ;

namespace tindrel::core {

namespace fs = std::filesystem;
using internal::Clock;
using internal::deadline_after;

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string ExitStatus::describe() const {
    if (exit_code) return "exit code " + std::to_string(*exit_code);
    if (signal) {
        const char* name = ::sigabbrev_np(*signal);
        return "signal " + std::to_string(*signal) +
               (name ? std::string(" (SIG") + name + ")" : std::string());
    }
    return "unknown status";
}

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Blocks SIGPIPE in this thread for its lifetime. A SIGPIPE raised meanwhile (noted with
// raised_sigpipe()) is consumed before the mask is restored, so it never reaches the process;
// one that was already pending before is left as it was.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_set_, &previous_);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeBlock() {
        if (raised_ && !was_pending_) {
            const struct timespec zero { 0, 0 };
            ::sigtimedwait(&pipe_set_, nullptr, &zero);
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

    // A write failed with EPIPE, which raised a SIGPIPE.
    void raised_sigpipe() { raised_ = true; }

private:
    sigset_t pipe_set_;
    sigset_t previous_;
    bool was_pending_ = false;
    bool raised_ = false;
};

ExitStatus status_from_wait(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw))
        status.exit_code = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw))
        status.signal = WTERMSIG(raw);
    return status;
}

std::map<std::string, std::string> child_environment(const SpawnOptions& options) {
    std::map<std::string, std::string> env;
    if (!options.clear_environment) {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            auto eq = text.find('=');
            if (eq == std::string_view::npos || eq == 0) continue;
            env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
        }
    }
    for (const auto& name : options.unset_environment) env.erase(name);
    for (const auto& [name, value] : options.set_environment) env[name] = value;
    return env;
}

// What the child reports through the status pipe when it cannot reach exec.
enum class ChildStage : int { chdir = 1, exec = 2, setup = 3 };
struct ChildFailure {
    int stage = 0;
    int error = 0;
};

// Everything the child needs, prepared before the fork: between fork and exec only
// async-signal-safe calls run.
struct ChildPlan {
    std::string program;
    std::vector<char*> argv;
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    std::vector<std::pair<int, int>> mappings;  // (source, target)
    int highest_target = 2;
    int max_fd = 1024;
    std::string working_directory;
    bool has_working_directory = false;
    bool new_process_group = true;
    int parent_death_signal = 0;
    pid_t parent_pid = 0;
    int status_fd = -1;
};

void report_and_exit(int status_fd, ChildStage stage, int error) {
    ChildFailure failure{static_cast<int>(stage), error};
    ssize_t ignored = ::write(status_fd, &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
    // Dispositions: handlers do not survive exec, but ignored signals would; the parent blocked
    // everything around the fork, so reset first and unblock after.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (plan.new_process_group) ::setpgid(0, 0);
    if (plan.parent_death_signal != 0) {
        if (::prctl(PR_SET_PDEATHSIG, plan.parent_death_signal) != 0)
            report_and_exit(plan.status_fd, ChildStage::setup, errno);
        // The parent may have ended before the call took effect: then nobody would ever signal us.
        if (::getppid() != plan.parent_pid) ::_exit(127);
    }

    // Move every source above the highest target first, so no dup2 overwrites a later source.
    std::array<int, 64> moved{};
    const std::size_t count = std::min(plan.mappings.size(), moved.size());
    for (std::size_t i = 0; i < count; ++i) {
        moved[i] = ::fcntl(plan.mappings[i].first, F_DUPFD_CLOEXEC, plan.highest_target + 1);
        if (moved[i] < 0) report_and_exit(plan.status_fd, ChildStage::setup, errno);
    }
    // Every descriptor above 2 closes at exec (the status pipe with them), except the targets.
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0)
#endif
    {
        for (int fd = 3; fd < plan.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (::dup2(moved[i], plan.mappings[i].second) < 0)
            report_and_exit(plan.status_fd, ChildStage::setup, errno);
    }

    if (plan.has_working_directory && ::chdir(plan.working_directory.c_str()) != 0) {
        report_and_exit(plan.status_fd, ChildStage::chdir, errno);
    }
    ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    report_and_exit(plan.status_fd, ChildStage::exec, errno);
    ::_exit(127);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("cannot create a pipe");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

UniqueFd open_null() {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) throw_errno("cannot open /dev/null");
    return UniqueFd(fd);
}

bool is_executable_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<fs::path> find_program(const std::string& name, const std::string& path_variable) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name)) return fs::path(name);
        return std::nullopt;
    }
    std::string_view rest(path_variable);
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(std::string(dir))) / name;
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

ChildProcess::ChildProcess(const SpawnOptions& options) : stop_grace_(options.stop_grace) {
    if (options.argv.empty()) throw std::invalid_argument("a child process needs an argument vector");
    const auto env = child_environment(options);

    ChildPlan plan;
    if (options.executable) {
        plan.program = options.executable->string();
    } else {
        auto path_it = env.find("PATH");
        const char* parent_path = std::getenv("PATH");
        const std::string search = path_it != env.end()     ? path_it->second
                                   : parent_path != nullptr ? std::string(parent_path)
                                                            : std::string("/usr/local/bin:/usr/bin:/bin");
        auto found = find_program(options.argv.front(), search);
        if (!found) throw ProgramNotFoundError("program not found: " + options.argv.front());
        plan.program = found->string();
    }
    for (const auto& arg : options.argv) plan.argv.push_back(const_cast<char*>(arg.c_str()));
    plan.argv.push_back(nullptr);
    for (const auto& [name, value] : env) plan.env_storage.push_back(name + "=" + value);
    for (auto& entry : plan.env_storage) plan.envp.push_back(entry.data());
    plan.envp.push_back(nullptr);
    if (options.working_directory) {
        plan.working_directory = options.working_directory->string();
        plan.has_working_directory = true;
    }
    plan.new_process_group = options.new_process_group;
    plan.parent_death_signal = options.parent_death_signal;
    plan.parent_pid = ::getpid();
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        plan.max_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));
    }

    // Descriptors of the child's side; closed in the parent once the child has them.
    std::vector<UniqueFd> child_side;
    UniqueFd null_fd;
    auto null_for_child = [&]() -> int {
        if (!null_fd) null_fd = open_null();
        return null_fd.get();
    };
    auto connect = [&](StreamMode mode, int target, UniqueFd& parent_end) {
        switch (mode) {
            case StreamMode::inherit:
                return;
            case StreamMode::same_as_stdout: {
                if (target != 2) throw std::invalid_argument("only standard error can follow standard output");
                const auto out = std::find_if(plan.mappings.begin(), plan.mappings.end(),
                                              [](const auto& mapping) { return mapping.second == 1; });
                // Without a mapping of its own, standard output is the parent's.
                plan.mappings.emplace_back(out != plan.mappings.end() ? out->first : 1, target);
                return;
            }
            case StreamMode::null:
                plan.mappings.emplace_back(null_for_child(), target);
                return;
            case StreamMode::pipe: {
                Pipe p = make_pipe();
                if (target == 0) {
                    plan.mappings.emplace_back(p.read.get(), target);
                    child_side.push_back(std::move(p.read));
                    parent_end = std::move(p.write);
                } else {
                    plan.mappings.emplace_back(p.write.get(), target);
                    child_side.push_back(std::move(p.write));
                    parent_end = std::move(p.read);
                }
                return;
            }
        }
    };
    connect(options.stdin_mode, 0, stdin_);
    connect(options.stdout_mode, 1, stdout_);
    connect(options.stderr_mode, 2, stderr_);
    for (const auto& [source, target] : options.pass_fds) {
        if (target < 0 || target > 1023)
            throw std::invalid_argument("descriptor number out of range for a child");
        plan.mappings.emplace_back(source, target);
    }
    if (plan.mappings.size() > 64) throw std::invalid_argument("too many descriptors for a child");
    for (const auto& mapping : plan.mappings)
        plan.highest_target = std::max(plan.highest_target, mapping.second);

    Pipe status = make_pipe();
    plan.status_fd = status.write.get();

    pid_t pid = -1;
    int fork_error = 0;
    internal::run_on_keeper_thread([&] {
        // Block every signal across the fork so no handler of the parent runs in the child.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        pid = ::fork();
        if (pid == 0) run_child(plan);
        fork_error = errno;
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    });
    if (pid < 0) throw std::system_error(fork_error, std::generic_category(), "cannot start " + plan.program);

    pid_ = pid;
    if (options.new_process_group) {
        // Also here, so the group exists before this returns whichever side runs first.
        ::setpgid(pid, pid);
        pgid_ = pid;
    }
    status.write.reset();
    child_side.clear();
    null_fd.reset();

    ChildFailure failure{};
    ssize_t got;
    do {
        got = ::read(status.read.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        status_ = status_from_wait(raw);
        std::string reason = std::strerror(failure.error);
        if (failure.stage == static_cast<int>(ChildStage::chdir)) {
            throw ChildProcessError("cannot change to the working directory " + plan.working_directory +
                                    ": " + reason);
        }
        if (failure.stage == static_cast<int>(ChildStage::exec) &&
            (failure.error == ENOENT || failure.error == EACCES)) {
            throw ProgramNotFoundError("cannot start " + plan.program + ": " + reason);
        }
        throw ChildProcessError("cannot start " + plan.program + ": " + reason);
    }
    // The child passed exec (or ended before it because its parent was already gone).
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        pidfd_.reset(pidfd);
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0) return;
    try {
        if (!poll()) terminate(stop_grace_);
    } catch (...) {
        // A destructor must not throw; the child was killed and reaped as far as possible.
    }
}

std::optional<ExitStatus> ChildProcess::reap_locked(bool block) {
    if (status_) return status_;
    int raw = 0;
    while (true) {
        pid_t got = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
        if (got == pid_) {
            status_ = status_from_wait(raw);
            return status_;
        }
        if (got == 0) return std::nullopt;
        if (errno == EINTR) continue;
        // ECHILD: somebody else reaped it (SIGCHLD ignored, for instance); its status is lost.
        status_ = ExitStatus{};
        return status_;
    }
}

std::optional<ExitStatus> ChildProcess::poll() {
    std::lock_guard lock(mutex_);
    return reap_locked(false);
}

bool ChildProcess::wait_exited_unreaped(std::optional<Clock::time_point> deadline) {
    int pidfd = -1;
    {
        std::lock_guard lock(mutex_);
        if (status_) return true;
        pidfd = pidfd_.get();
    }
    if (pidfd >= 0) {
        // The pidfd stays open for the handle's lifetime and stays readable once the child ended.
        pollfd entry{pidfd, POLLIN, 0};
        const int ready = internal::poll_until(&entry, 1, deadline);
        if (ready >= 0) return ready > 0;
    }
    // Without a pidfd: look without reaping, in short steps.
    auto step = std::chrono::milliseconds(1);
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (status_) return true;
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
                return true;
            if (info.si_pid == pid_) return true;
        }
        if (deadline && Clock::now() >= *deadline) return false;
        std::this_thread::sleep_for(step);
        step = std::min(step * 2, std::chrono::milliseconds(50));
    }
}

ExitStatus ChildProcess::wait() {
    wait_exited_unreaped(std::nullopt);
    std::lock_guard lock(mutex_);
    return *reap_locked(true);
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    if (!wait_exited_unreaped(deadline_after(timeout))) return std::nullopt;
    std::lock_guard lock(mutex_);
    return reap_locked(true);
}

void ChildProcess::signal_locked(int signal_number) {
    if (status_) return;  // reaped: the id may belong to somebody else now
    if (pgid_ > 0) ::kill(-pgid_, signal_number);
    // The child itself too when it has left its group: a kill that missed it would leave the reap
    // after it waiting forever. Unreaped, its id is still its own. A child still in the group
    // heard it already, and many programs take a second terminate for "end at once".
    if (pgid_ <= 0 || ::getpgid(pid_) != pgid_) ::kill(pid_, signal_number);
}

void ChildProcess::send_signal(int signal_number) {
    std::lock_guard lock(mutex_);
    signal_locked(signal_number);
}

ExitStatus ChildProcess::terminate(std::chrono::milliseconds grace) {
    {
        std::lock_guard lock(mutex_);
        if (status_) return *status_;
        signal_locked(SIGTERM);
    }
    wait_exited_unreaped(deadline_after(grace));
    std::lock_guard lock(mutex_);
    // Still unreaped, so the group id cannot have been reused: kill what is left of the group,
    // the leader included when it ignored the terminate.
    signal_locked(SIGKILL);
    return *reap_locked(true);
}

ExitStatus ChildProcess::kill() {
    std::lock_guard lock(mutex_);
    signal_locked(SIGKILL);
    return *reap_locked(true);
}

bool write_all_no_sigpipe(int fd, const void* data, std::size_t size) {
    SigpipeBlock block;
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                struct pollfd entry {
                    fd, POLLOUT, 0
                };
                ::poll(&entry, 1, -1);
                continue;
            }
            if (errno != EPIPE) throw std::system_error(errno, std::generic_category(), "write failed");
            block.raised_sigpipe();
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

RunResult run_process(SpawnOptions spawn, const RunOptions& run) {
    if (run.input) spawn.stdin_mode = StreamMode::pipe;
    if (run.capture_stdout || run.merge_stderr) spawn.stdout_mode = StreamMode::pipe;
    if (run.merge_stderr)
        spawn.stderr_mode = StreamMode::same_as_stdout;
    else if (run.capture_stderr)
        spawn.stderr_mode = StreamMode::pipe;
    spawn.stop_grace = run.kill_grace;
    const auto deadline =
        run.timeout ? std::optional<Clock::time_point>(deadline_after(*run.timeout)) : std::nullopt;
    const auto past_deadline = [&] { return deadline && Clock::now() >= *deadline; };
    const auto stop_asked = [&] { return run.stop_requested && run.stop_requested(); };
    // The next moment to look again: the deadline, or sooner the end of a stop slice.
    const auto next_look = [&]() -> std::optional<Clock::time_point> {
        if (!run.stop_requested) return deadline;
        const auto slice_end = deadline_after(run.stop_poll);
        return deadline && *deadline < slice_end ? *deadline : slice_end;
    };

    ChildProcess child(spawn);
    RunResult result;
    std::string_view input_left = run.input ? std::string_view(*run.input) : std::string_view();
    if (child.stdin_pipe()) {
        if (input_left.empty())
            child.close_stdin();
        else
            ::fcntl(child.stdin_pipe().get(), F_SETFL, O_NONBLOCK);
    }

    char buffer[65536];
    while (true) {
        std::vector<struct pollfd> fds;
        if (child.stdin_pipe()) fds.push_back({child.stdin_pipe().get(), POLLOUT, 0});
        if (child.stdout_pipe()) fds.push_back({child.stdout_pipe().get(), POLLIN, 0});
        if (child.stderr_pipe()) fds.push_back({child.stderr_pipe().get(), POLLIN, 0});
        if (fds.empty()) break;
        // Checked before the poll too: output that keeps coming does not outrun the deadline.
        if (past_deadline()) {
            result.timed_out = true;
            break;
        }
        if (stop_asked()) {
            result.stopped = true;
            break;
        }
        const int ready = internal::poll_until(fds.data(), fds.size(), next_look());
        if (ready < 0) throw_errno("poll failed");
        if (ready == 0) continue;  // the top of the loop tells a time-out from a slice's end
        for (const auto& entry : fds) {
            if (entry.revents == 0) continue;
            if (entry.fd == child.stdin_pipe().get()) {
                // Non-blocking: write what fits now; a vanished reader ends the input.
                ssize_t written = 0;
                int write_error = 0;
                {
                    SigpipeBlock block;
                    written =
                        ::write(entry.fd, input_left.data(), std::min<std::size_t>(input_left.size(), 65536));
                    write_error = errno;
                    if (written < 0 && write_error == EPIPE) block.raised_sigpipe();
                }
                if (written > 0) input_left.remove_prefix(static_cast<std::size_t>(written));
                if ((written < 0 && write_error != EINTR && write_error != EAGAIN) || input_left.empty()) {
                    child.close_stdin();
                }
                continue;
            }
            std::string& sink =
                entry.fd == child.stdout_pipe().get() ? result.stdout_text : result.stderr_text;
            UniqueFd& pipe =
                entry.fd == child.stdout_pipe().get() ? child.stdout_pipe() : child.stderr_pipe();
            ssize_t got = ::read(entry.fd, buffer, sizeof buffer);
            if (got > 0)
                sink.append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                pipe.reset();
        }
    }

    // The streams are closed; the child may still run (it closed them, or handed them on).
    while (!result.timed_out && !result.stopped) {
        const auto look = next_look();
        const auto status =
            look ? child.wait_for(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*look - Clock::now()),
                                           std::chrono::milliseconds(0)))
                 : std::optional<ExitStatus>(child.wait());
        if (status) {
            result.status = *status;
            return result;
        }
        if (past_deadline())
            result.timed_out = true;
        else if (stop_asked())
            result.stopped = true;
    }
    result.status = child.terminate(run.kill_grace);
    // What the child wrote before it ended may still lie in the pipes: keep it. Without blocking,
    // since a descendant that escaped the group may hold a pipe open.
    const auto take_what_is_left = [&buffer](UniqueFd& pipe, std::string& sink) {
        if (!pipe) return;
        ::fcntl(pipe.get(), F_SETFL, ::fcntl(pipe.get(), F_GETFL) | O_NONBLOCK);
        while (true) {
            const ssize_t got = ::read(pipe.get(), buffer, sizeof buffer);
            if (got > 0) {
                sink.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            break;
        }
    };
    take_what_is_left(child.stdout_pipe(), result.stdout_text);
    take_what_is_left(child.stderr_pipe(), result.stderr_text);
    return result;
}

}  // namespace tindrel::core
