#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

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
    run.timeout = 300ms;
    RunResult result = run_process(shell("echo started; exec sleep 30"), run);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.stdout_text, "started\n");
    ASSERT_TRUE(result.status.signal);
    EXPECT_EQ(*result.status.signal, SIGTERM);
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
