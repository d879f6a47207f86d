#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "core/child_process.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace tindrel::core {
namespace {

using namespace std::chrono_literals;

SpawnOptions shell(const std::string& script) {
    SpawnOptions options;
    options.argv = {"sh", "-c", script};
    return options;
}

using testing::process_gone;
using testing::wait_until_gone;

std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

TEST(RunProcess, CapturesBothStreamsAndTheExitCode) {
    RunResult result = run_process(shell("echo out; echo err >&2; exit 3"));
    EXPECT_EQ(result.stdout_text, "out\n");
    EXPECT_EQ(result.stderr_text, "err\n");
    ASSERT_TRUE(result.status.exit_code);
    EXPECT_EQ(*result.status.exit_code, 3);
    EXPECT_FALSE(result.timed_out);
}

TEST(RunProcess, FeedsInputLargerThanAPipeWhileReadingOutput) {
    // Larger than a pipe's buffer in both directions: a loop that writes all before reading
    // would deadlock here.
    std::string input;
    for (int i = 0; i < 300000; ++i) input += static_cast<char>(i * 7 % 256);
    SpawnOptions options;
    options.argv = {"cat"};
    RunOptions run;
    run.input = input;
    RunResult result = run_process(options, run);
    EXPECT_TRUE(result.status.success());
    EXPECT_EQ(result.stdout_text.size(), input.size());
    EXPECT_TRUE(result.stdout_text == input);
}

TEST(RunProcess, ArgumentsReachTheProgramVerbatimWithoutAShell) {
    SpawnOptions options;
    options.argv = {"printf", "%s|", "a b", "$HOME", "*", "; rm -rf /", "'\""};
    RunResult result = run_process(options);
    EXPECT_EQ(result.stdout_text, "a b|$HOME|*|; rm -rf /|'\"|");
}

TEST(RunProcess, WorkingDirectoryAndEnvironmentEdits) {
    testing::TempDir dir;
    SpawnOptions options = shell("pwd; echo \"${ADDED}|${PATH:+path}|${HOME-unset}\"");
    options.working_directory = dir.path();
    options.set_environment = {{"ADDED", "yes"}};
    options.unset_environment = {"HOME"};
    RunResult result = run_process(options);
    EXPECT_EQ(result.stdout_text, std::filesystem::canonical(dir.path()).string() + "\nyes|path|unset\n");

    SpawnOptions cleared = shell("echo \"[${HOME-none}][${ONLY}]\"");
    cleared.executable = "/bin/sh";
    cleared.clear_environment = true;
    cleared.set_environment = {{"ONLY", "1"}};
    EXPECT_EQ(run_process(cleared).stdout_text, "[none][1]\n");
}

TEST(RunProcess, StartFailuresRaise) {
    SpawnOptions missing;
    missing.argv = {"tindrel-no-such-program"};
    EXPECT_THROW(run_process(missing), ProgramNotFoundError);

    testing::TempDir dir;
    std::ofstream(dir.path() / "data") << "not a program";
    SpawnOptions not_executable;
    not_executable.argv = {(dir.path() / "data").string()};
    EXPECT_THROW(run_process(not_executable), ProgramNotFoundError);

    SpawnOptions bad_dir = shell("true");
    bad_dir.working_directory = "/nonexistent/tindrel";
    EXPECT_THROW(run_process(bad_dir), ChildProcessError);
}

TEST(RunProcess, TimeOutTerminatesAndReportsPartialOutput) {
    RunOptions run;
    run.timeout = 2000ms;  // long enough for "started" on a loaded machine, far below the sleep
    RunResult result = run_process(shell("echo started; exec sleep 30"), run);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.stdout_text, "started\n");
    ASSERT_TRUE(result.status.signal);
    EXPECT_EQ(*result.status.signal, SIGTERM);
}

TEST(RunProcess, MergedStreamsKeepTheOrderTheChildWroteThem) {
    RunOptions run;
    run.merge_stderr = true;
    const RunResult result = run_process(shell("echo one; echo two >&2; echo three; echo four >&2"), run);
    EXPECT_EQ(result.stdout_text, "one\ntwo\nthree\nfour\n");
    EXPECT_EQ(result.stderr_text, "");
    // A child of one's own: its error output arrives through its output pipe.
    SpawnOptions direct = shell("echo a; echo b >&2; echo c");
    direct.stdout_mode = StreamMode::pipe;
    direct.stderr_mode = StreamMode::same_as_stdout;
    ChildProcess child(direct);
    EXPECT_FALSE(child.stderr_pipe().valid());
    std::string lines;
    for (int i = 0; i < 3; ++i) lines += read_line(child.stdout_pipe().get());
    EXPECT_EQ(lines, "abc");
    EXPECT_TRUE(child.wait().success());
    SpawnOptions wrong = shell("true");
    wrong.stdout_mode = StreamMode::same_as_stdout;
    EXPECT_THROW(ChildProcess{wrong}, std::invalid_argument);
}

TEST(RunProcess, AStopRequestEndsTheWholeGroupWhetherOrNotItsStreamsAreOpen) {
    // The grandchild notes its id; the first shell keeps the output pipe open, the second lets go
    // of it, so the stop is seen while reading and while waiting.
    const std::string grandchild = "sh -c 'echo $$ > \"$PIDFILE.tmp\"; mv \"$PIDFILE.tmp\" \"$PIDFILE\"; exec sleep 60'";
    const std::string scripts[] = {grandchild + " & wait", grandchild + " </dev/null >/dev/null 2>&1 & exec >/dev/null 2>&1; wait"};
    for (const std::string& script : scripts) {
        testing::TempDir dir;
        SpawnOptions options = shell(script);
        options.set_environment = {{"PIDFILE", (dir / "pid").string()}};
        RunOptions run;
        run.merge_stderr = true;
        run.kill_grace = 200ms;
        run.stop_poll = 10ms;
        run.stop_requested = [&] { return std::filesystem::exists(dir / "pid"); };
        const RunResult result = run_process(options, run);
        EXPECT_TRUE(result.stopped) << script;
        EXPECT_FALSE(result.timed_out) << script;
        EXPECT_FALSE(result.status.success()) << script;
        std::ifstream pid_file(dir / "pid");
        pid_t pid = 0;
        ASSERT_TRUE(pid_file >> pid) << script;
        EXPECT_TRUE(wait_until_gone(pid)) << script;
    }
}

// What the child wrote before the stop is kept, even when it still lies unread in the pipe as the
// stop is taken; the stop is a plain terminate, and a run whose stop is never asked for ends as
// usual.
TEST(RunProcess, AStoppedRunKeepsItsOutputAndAnUnaskedStopChangesNothing) {
    testing::TempDir dir;
    const std::filesystem::path marker = dir.path() / "running";
    SpawnOptions options;
    options.argv = {"sh", "-c", "touch \"$1\"; sleep 0.05; echo started; exec sleep 30", "sh", marker.string()};
    RunOptions run;
    run.timeout = 120s;  // only a backstop: the stop comes first
    run.stop_poll = 10ms;
    // Seen between two reads, the marker stops the run only once the child has written its line.
    run.stop_requested = [&] {
        if (!std::filesystem::exists(marker)) return false;
        std::this_thread::sleep_for(300ms);
        return true;
    };
    const RunResult stopped = run_process(options, run);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(stopped.stdout_text, "started\n");
    ASSERT_TRUE(stopped.status.signal);
    EXPECT_EQ(*stopped.status.signal, SIGTERM);

    RunOptions never;
    never.stop_poll = 10ms;
    never.stop_requested = [] { return false; };
    const RunResult done = run_process(shell("sleep 0.05; echo done"), never);
    EXPECT_FALSE(done.stopped);
    EXPECT_FALSE(done.timed_out);
    EXPECT_TRUE(done.status.success());
    EXPECT_EQ(done.stdout_text, "done\n");
}

TEST(ChildProcess, TerminateKillsAGroupThatIgnoresTerminate) {
    // The shell ignores SIGTERM and so does its background child; both must be gone afterwards.
    SpawnOptions options =
        shell("trap '' TERM; sh -c 'trap \"\" TERM; echo $$; exec sleep 60' & read x; exec sleep 60");
    options.stdin_mode = StreamMode::pipe;
    options.stdout_mode = StreamMode::pipe;
    ChildProcess child(options);
    EXPECT_EQ(child.process_group(), child.pid());
    const pid_t grandchild = std::stoi(read_line(child.stdout_pipe().get()));
    EXPECT_EQ(getpgid(grandchild), child.pid());

    ExitStatus status = child.terminate(200ms);
    ASSERT_TRUE(status.signal);
    EXPECT_EQ(*status.signal, SIGKILL);
    EXPECT_TRUE(wait_until_gone(grandchild));
    // Reaped: no further signal goes out under its id.
    EXPECT_FALSE(child.running());
    child.send_signal(SIGKILL);
}

TEST(ChildProcess, TerminateReachesAChildThatLeftItsGroup) {
    // The child moves into this test's own process group; a stop sent only to the group it
    // led would miss it and the reap would wait forever.
    SpawnOptions options;
    options.argv = {"python3", "-c",
                    "import os, sys, time\nos.setpgid(0, int(sys.argv[1]))\nprint('moved', flush=True)\n"
                    "time.sleep(60)\n",
                    std::to_string(::getpgrp())};
    options.stdout_mode = StreamMode::pipe;
    ChildProcess child(options);
    ASSERT_EQ(read_line(child.stdout_pipe().get()), "moved");
    ASSERT_EQ(::getpgid(child.pid()), ::getpgrp());
    // A watchdog so that a missed stop fails the test instead of hanging it.
    std::atomic<bool> done{false};
    const pid_t pid = child.pid();
    std::thread watchdog([&done, pid] {
        for (int i = 0; i < 1000 && !done; ++i) usleep(20'000);
        if (!done) ::kill(pid, SIGKILL);
    });
    ExitStatus status = child.terminate(5s);
    done = true;
    watchdog.join();
    ASSERT_TRUE(status.signal) << status.describe();
    EXPECT_EQ(*status.signal, SIGTERM);
}

// A child in its own group hears a signal once, not once through its group and once more by its
// id: many programs take a second terminate for "end at once, no clean-up". Real-time signals
// queue, so the child counts every delivery.
TEST(ChildProcess, AChildInItsGroupHearsASignalOnce) {
    SpawnOptions options;
    options.argv = {"python3", "-c",
                    "import signal, time\n"
                    "s = signal.SIGRTMIN\n"
                    "signal.pthread_sigmask(signal.SIG_BLOCK, {s})\n"
                    "print('ready', flush=True)\n"
                    "time.sleep(0.5)\n"
                    "n = 0\n"
                    "while signal.sigtimedwait({s}, 0.2) is not None: n += 1\n"
                    "print(n, flush=True)\n"};
    options.stdout_mode = StreamMode::pipe;
    ChildProcess child(options);
    ASSERT_EQ(read_line(child.stdout_pipe().get()), "ready");
    child.send_signal(SIGRTMIN);
    EXPECT_EQ(read_line(child.stdout_pipe().get()), "1");
    EXPECT_TRUE(child.wait().success());
}

TEST(ChildProcess, DestructionStopsAndReapsARunningChild) {
    pid_t pid = 0;
    {
        SpawnOptions options;
        options.argv = {"sleep", "60"};
        options.stop_grace = 100ms;
        ChildProcess child(options);
        pid = child.pid();
        EXPECT_TRUE(child.running());
    }
    // Reaped by the handle, not left as a zombie.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ChildProcess, WaitForReturnsTheStatusOrNothingYet) {
    ChildProcess quick(shell("exit 7"));
    auto status = quick.wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->returncode(), 7);

    // The longest time-out waits for the end instead of overflowing into the past.
    ChildProcess later(shell("sleep 0.3; exit 5"));
    auto unbounded = later.wait_for(std::chrono::milliseconds::max());
    ASSERT_TRUE(unbounded);
    EXPECT_EQ(unbounded->returncode(), 5);
    RunOptions long_run;
    long_run.timeout = std::chrono::milliseconds::max();
    RunResult result = run_process(shell("sleep 0.3; echo done"), long_run);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.stdout_text, "done\n");

    SpawnOptions slow;
    slow.argv = {"sleep", "60"};
    ChildProcess child(slow);
    EXPECT_FALSE(child.wait_for(50ms));
    EXPECT_EQ(child.kill().returncode(), -SIGKILL);
}

TEST(ChildProcess, OnlyTheStandardStreamsAndPassedDescriptorsAreInherited) {
    // A descriptor opened without close-on-exec, as a library might leave one.
    int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    int leaked = ::fcntl(opened, F_DUPFD, 50);
    ::close(opened);
    ASSERT_GE(leaked, 50);
    int passed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    SpawnOptions options = shell("cd /proc/self/fd && echo *");
    options.executable = "/bin/sh";
    options.pass_fds = {{passed, 7}};
    RunResult result = run_process(options);
    ::close(leaked);
    ::close(passed);
    // The listing's own directory handle shows up as one more number; leaked ones must not.
    std::string listing = " " + result.stdout_text;
    EXPECT_NE(listing.find(" 7"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(" " + std::to_string(leaked)), std::string::npos) << listing;
}

TEST(ChildProcess, IgnoredSignalsOfTheParentAreNotInherited) {
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    RunResult result = run_process(shell("grep SigIgn /proc/self/status"));
    std::signal(SIGPIPE, previous);
    // SIGPIPE is signal 13: bit 12 of the mask.
    const std::string mask = result.stdout_text.substr(result.stdout_text.find_last_of(" \t") + 1);
    const unsigned long long bits = std::stoull(mask, nullptr, 16);
    EXPECT_EQ(bits & (1ULL << (SIGPIPE - 1)), 0ULL) << result.stdout_text;
}

std::size_t open_descriptor_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// True once the system has removed the thread from this process: its parent-death signals, if
// any, have been sent by then.
bool thread_removed(pid_t tid) {
    for (int i = 0; i < 1000; ++i) {
        if (!std::filesystem::exists("/proc/self/task/" + std::to_string(tid))) return true;
        usleep(10'000);
    }
    return false;
}

TEST(ChildProcess, AChildOfAShortLivedThreadOutlivesTheThreadButNotTheProcess) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // An intermediate parent: starts `cat` from a thread that then ends, proves that `cat` still
    // answers, reports its id and waits to be killed.
    const pid_t intermediate = ::fork();
    ASSERT_GE(intermediate, 0);
    if (intermediate == 0) {
        ::close(report[0]);
        std::unique_ptr<ChildProcess> child;
        pid_t starter_tid = 0;
        std::thread starter([&] {
            starter_tid = ::gettid();
            SpawnOptions options;
            options.argv = {"cat"};
            options.stdin_mode = StreamMode::pipe;
            options.stdout_mode = StreamMode::pipe;
            options.parent_death_signal = SIGKILL;
            try {
                child = std::make_unique<ChildProcess>(options);
            } catch (...) {
            }
        });
        starter.join();
        if (!child || !thread_removed(starter_tid)) ::_exit(2);
        if (::write(child->stdin_pipe().get(), "ping\n", 5) != 5) ::_exit(3);
        if (read_line(child->stdout_pipe().get()) != "ping") ::_exit(4);
        const pid_t pid = child->pid();
        if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(5);
        while (true) ::pause();
    }
    ::close(report[1]);
    pid_t child_pid = 0;
    const auto got = ::read(report[0], &child_pid, sizeof child_pid);
    ::close(report[0]);
    if (got != static_cast<ssize_t>(sizeof child_pid)) {
        int raw = 0;
        ::waitpid(intermediate, &raw, 0);
        FAIL() << "the child did not outlive its starting thread (intermediate status " << raw << ")";
    }
    ::kill(intermediate, SIGKILL);
    ::waitpid(intermediate, nullptr, 0);
    EXPECT_TRUE(wait_until_gone(child_pid)) << "child " << child_pid << " outlived its parent process";
    if (!process_gone(child_pid)) ::kill(child_pid, SIGKILL);
}

TEST(ChildProcess, ChildrenStartedFromManyThreadsAtOnceAllRun) {
    constexpr int THREADS = 8;
    std::vector<RunResult> results(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&results, t] {
            results[t] = run_process(shell("echo " + std::to_string(t) + "; exit " + std::to_string(t)));
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(results[t].stdout_text, std::to_string(t) + "\n");
        EXPECT_EQ(results[t].status.returncode(), t);
    }
}

TEST(ChildProcess, BackgroundStopsReturnAtOnceAndEndTheChildInItsTurn) {
    // A first child starts the thread (and its descriptor) that lives as long as the process.
    run_process(shell("true"));
    const std::size_t descriptors_before = open_descriptor_count();
    struct Case {
        const char* name;
        std::string script;
        std::chrono::milliseconds exit_grace;
        std::chrono::milliseconds terminate_grace;
        bool we_kill_it;  // the graces are too long for the test: it ends the child itself
    };
    const std::vector<Case> cases = {
        {"waits for the end", "exec sleep 60", 60s, 60s, true},
        {"terminate is enough", "exec sleep 60", 0ms, 60s, false},
        {"kill after terminate", "trap '' TERM; exec sleep 60", 0ms, 100ms, false},
        {"already ended", "exit 0", 60s, 60s, false},
    };
    for (const auto& c : cases) {
        SpawnOptions options = shell(c.script);
        options.stdout_mode = StreamMode::pipe;
        auto child = std::make_unique<ChildProcess>(options);
        const pid_t pid = child->pid();
        stop_in_background(std::move(child), c.exit_grace, c.terminate_grace);
        if (c.we_kill_it) {
            // The call did not wait for the minute of grace: the child still runs.
            EXPECT_EQ(::kill(pid, 0), 0) << c.name;
            EXPECT_FALSE(process_gone(pid)) << c.name;
            ::kill(pid, SIGKILL);
        }
        EXPECT_TRUE(wait_for_background_stops(30s)) << c.name;
        // Reaped by the background stop, not left as a zombie.
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << c.name;
    }
    EXPECT_EQ(open_descriptor_count(), descriptors_before);
}

TEST(FindProgram, SearchesThePathInOrder) {
    testing::TempDir first;
    testing::TempDir second;
    for (const auto* dir : {&first, &second}) {
        std::ofstream(dir->path() / "tool") << "#!/bin/sh\n";
        std::filesystem::permissions(dir->path() / "tool", std::filesystem::perms::owner_all);
    }
    std::ofstream(first.path() / "plain") << "data";
    const std::string path = first.path().string() + ":" + second.path().string();
    EXPECT_EQ(find_program("tool", path), first.path() / "tool");
    EXPECT_EQ(find_program("plain", path), std::nullopt);
    EXPECT_EQ(find_program("absent", path), std::nullopt);
}

}  // namespace
}  // namespace tindrel::core
