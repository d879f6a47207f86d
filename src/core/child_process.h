#pragma once

// Child programs started from an argument vector (never through a shell): optional pipes for the
// standard streams, a working directory, environment edits, an own process group, a parent-death
// signal, and a stop that terminates, waits, then kills the group. Used for the program's own
// worker processes and for outside programs (ffmpeg, pactl, parec, ...).
//
// Threads: the environment is read when a child is started and never changed here, so starting
// children from several threads is safe as long as nobody calls setenv once threads run.
// Linux sends the parent-death signal when the *thread* that forked the child ends, so every
// child, from whichever thread it is started, is forked by one long-lived thread of the process:
// a child started from a short-lived thread lives on after that thread, and still ends with the
// process.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tindrel::core {

// A child program could not be started (the program file, the working directory, the pipes).
class ChildProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The program named by the argument vector was not found or is not executable.
class ProgramNotFoundError : public ChildProcessError {
public:
    using ChildProcessError::ChildProcessError;
};

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// How one of the child's standard streams is connected.
enum class StreamMode {
    inherit,  // the parent's own stream
    null,     // /dev/null
    pipe,     // a pipe whose other end the parent keeps
    same_as_stdout,  // standard error only: wherever standard output goes, interleaved as written
};

struct SpawnOptions {
    // argv[0] names the program: a path (with a "/") or a name looked up in PATH (the child's PATH
    // when the edits set one, else the parent's).
    std::vector<std::string> argv;
    // The program file to run instead of looking up argv[0] (argv[0] is then only its name).
    std::optional<std::filesystem::path> executable;
    StreamMode stdin_mode = StreamMode::null;
    StreamMode stdout_mode = StreamMode::inherit;
    StreamMode stderr_mode = StreamMode::inherit;
    std::optional<std::filesystem::path> working_directory;
    // Environment of the child: the parent's (or none, when cleared), minus `unset_environment`,
    // plus `set_environment`.
    bool clear_environment = false;
    std::map<std::string, std::string> set_environment;
    std::vector<std::string> unset_environment;
    // The child leads a process group of its own, so a stop reaches its children too.
    bool new_process_group = true;
    // Signal the child receives when its parent ends; 0 for none.
    int parent_death_signal = SIGKILL;
    // Further descriptors handed on: (descriptor in the parent, number in the child). Every other
    // descriptor above 2 is closed when the program starts.
    std::vector<std::pair<int, int>> pass_fds;
    // Grace between the terminate and the kill when the handle is destroyed while the child runs.
    std::chrono::milliseconds stop_grace{2000};
};

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
    std::optional<int> exit_code;
    std::optional<int> signal;

    bool success() const { return exit_code && *exit_code == 0; }
    // The exit code, or minus the signal number.
    int returncode() const { return exit_code ? *exit_code : -signal.value_or(0); }
    std::string describe() const;
};

// A started child; terminates (then kills) and reaps it on destruction when it still runs.
// Methods may be called from several threads (state changes are locked; waits do not hold the lock).
class ChildProcess {
public:
    explicit ChildProcess(const SpawnOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The process group the child leads, or 0 when it stays in the parent's group.
    pid_t process_group() const { return pgid_; }
    // A descriptor that becomes readable once the child has ended (-1 where the system has none).
    int exit_descriptor() const { return pidfd_.get(); }

    // The parent's ends of the pipes (invalid for streams that are not piped).
    UniqueFd& stdin_pipe() { return stdin_; }
    UniqueFd& stdout_pipe() { return stdout_; }
    UniqueFd& stderr_pipe() { return stderr_; }
    void close_stdin() { stdin_.reset(); }

    // The exit status when the child has ended (reaping it), else absent; never blocks.
    std::optional<ExitStatus> poll();
    ExitStatus wait();
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
    bool running() { return !poll().has_value(); }

    // Sends a signal to the child's group (or to the child alone without a group); does nothing
    // once the child has been reaped, so a reused process id is never hit.
    void send_signal(int signal_number);
    // SIGTERM to the group, up to `grace` for the child to end, then SIGKILL to whatever is left
    // of the group, and the child reaped.
    ExitStatus terminate(std::chrono::milliseconds grace);
    ExitStatus kill();

private:
    bool wait_exited_unreaped(std::optional<std::chrono::steady_clock::time_point> deadline);
    std::optional<ExitStatus> reap_locked(bool block);
    void signal_locked(int signal_number);

    pid_t pid_ = -1;
    pid_t pgid_ = 0;
    UniqueFd pidfd_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    std::chrono::milliseconds stop_grace_{2000};
    std::mutex mutex_;
    std::optional<ExitStatus> status_;
};

// Ends a child without blocking the caller: a long-lived thread of the process waits up to
// `exit_grace` for it to end by itself, then sends SIGTERM to its group, waits up to
// `terminate_grace`, then kills the group and reaps the child. Children still being stopped when
// the process ends are killed then.
void stop_in_background(std::shared_ptr<ChildProcess> child, std::chrono::milliseconds exit_grace,
                        std::chrono::milliseconds terminate_grace);
// Waits until every child handed to stop_in_background has been reaped; false when some still
// runs after `timeout`.
bool wait_for_background_stops(std::chrono::milliseconds timeout);

struct RunOptions {
    // Written to the child's standard input, which is then closed; absent: the spawn options'
    // stdin mode holds.
    std::optional<std::string> input;
    bool capture_stdout = true;
    bool capture_stderr = true;
    // Standard error into the same pipe as standard output, so stdout_text holds both in the order
    // the child wrote them (capture_stderr is then moot).
    bool merge_stderr = false;
    // Time for the whole run; at its end the child is terminated, then killed after `kill_grace`.
    std::optional<std::chrono::milliseconds> timeout;
    std::chrono::milliseconds kill_grace{2000};
    // Asked at least every `stop_poll` while the child runs: true stops it like the time-out does.
    std::function<bool()> stop_requested;
    std::chrono::milliseconds stop_poll{250};
};

struct RunResult {
    ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;
    bool timed_out = false;
    bool stopped = false;  // stop_requested answered true
};

// Starts the program, feeds and captures its streams, and waits for its end (or the time-out).
// A program that cannot start raises ChildProcessError / ProgramNotFoundError.
RunResult run_process(SpawnOptions spawn, const RunOptions& run = {});

// The full path of a program name as execvp would find it in `path_variable`; absent when none.
std::optional<std::filesystem::path> find_program(const std::string& name, const std::string& path_variable);

// Writes all bytes to a pipe or file descriptor without raising SIGPIPE; false when the reader is
// gone (EPIPE). Other failures raise std::system_error.
bool write_all_no_sigpipe(int fd, const void* data, std::size_t size);

}  // namespace tindrel::core
